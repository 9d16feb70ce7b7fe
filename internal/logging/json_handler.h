#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/handler.h"
#include "internal/logging/handler_options.h"
#include "internal/logging/writer.h"

namespace belmoric::logging {

// The machine-readable log: one JSON object per line,
//   {"time":"2026-12-14T09:31:07.123456789+01:00","level":"INFO","msg":"agent starting",...}
// with "source" (function, file, line) after "level" when the options ask for it, then the
// attributes in order, groups as nested objects. Groups that would hold nothing are left out.
class JsonHandler final : public Handler {
 public:
  JsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options);

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

 private:
  // An attribute bound by WithAttrs inside the first `depth` groups of `groups_`.
  struct ScopedAttr {
    Attr attr;
    std::size_t depth;
  };
  class RecordBuilder;

  const std::shared_ptr<Writer> writer_;
  const HandlerOptions options_;
  std::vector<ScopedAttr> attrs_;
  std::vector<std::string> groups_;
};

}  // namespace belmoric::logging
