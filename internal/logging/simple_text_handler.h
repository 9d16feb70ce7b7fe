#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/config.h"
#include "internal/logging/handler.h"
#include "internal/logging/handler_options.h"
#include "internal/logging/writer.h"

namespace belmoric::logging {

// The human-readable log: one line per record,
//   2026-12-14T09:31:07+01:00 [INFO] agent starting version=0.51.0.0 component=agent-core
// with the time to the second in the host's zone, qualified keys for grouped attributes, each key
// once (at its first place, with its last value), and keys of the hidden table left out while
// muting is on. Each line goes to the writer in one call. A writer that stamps lines with their
// time itself (the journal) gets them without one, beginning with the level.
class SimpleTextHandler final : public Handler {
 public:
  SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options, bool mute_all,
                    std::int64_t debug_show_all);

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  // Switches hiding of the marked keys for this handler; handlers derived earlier keep theirs.
  void SetMuteAllAttributes(bool mute) const { mute_all_.store(mute, std::memory_order_relaxed); }
  bool GetMuteAllAttributes() const { return mute_all_.load(std::memory_order_relaxed); }

 private:
  // An attribute bound by WithAttrs with the group path current at that moment ("a.b", or empty).
  struct scopedAttr {
    Attr attr;
    std::string path;
  };
  // A record's line on its way out, and what writes the attributes into it.
  struct LineScratch;
  class LineBuilder;

  std::shared_ptr<SimpleTextHandler> Derive() const;

  const std::shared_ptr<Writer> writer_;
  const HandlerOptions options_;
  std::vector<scopedAttr> attrs_;
  std::string path_;  // the groups opened by WithGroup, outermost first, joined by "."
  mutable std::atomic<bool> mute_all_;
  const std::int64_t debug_show_all_;
};

// The start-up form: muting off, and DEBUG and TRACE records would show every key anyway.
std::shared_ptr<SimpleTextHandler> NewSimpleTextHandler(std::shared_ptr<Writer> writer,
                                                        HandlerOptions options);
// The configured form: muting exactly when MuteAttrs is 1, DebugShowAll as configured.
std::shared_ptr<SimpleTextHandler> NewSimpleTextHandlerWithConfig(std::shared_ptr<Writer> writer,
                                                                  HandlerOptions options,
                                                                  const Config& config);

}  // namespace belmoric::logging
