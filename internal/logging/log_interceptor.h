#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/logging/handler.h"
#include "internal/logging/log_entry.h"
#include "internal/logging/log_forwarder.h"

namespace belmoric::logging {

// The outermost handler of the configured chain: passes every record to the filter and outputs
// and, with the master switch on, also forwards it to the log collector, or keeps the newest ones
// while forwarding is off and sends them in batches once it is switched on.
//
// Loggers derived from it (WithAttrs, WithGroup) share its switches and buffer, so that the
// process-wide switches govern every record of the process.
class LogInterceptor final : public Handler {
 public:
  struct Options {
    std::size_t buffer_capacity = 500;
    std::size_t batch_size = 100;
    // The pause after each buffered batch.
    std::chrono::nanoseconds batch_pause = std::chrono::milliseconds(20);
    // Hand-overs to the forwarder that may run at once; a real-time record that finds them all
    // busy is dropped rather than holding up the task that logged it.
    std::size_t max_handovers = 4;
  };

  LogInterceptor(HandlerPtr wrapped, std::shared_ptr<LogForwarderSlot> forwarder,
                 bool enable_forwarding, Options options);
  LogInterceptor(HandlerPtr wrapped, std::shared_ptr<LogForwarderSlot> forwarder,
                 bool enable_forwarding)
      : LogInterceptor(std::move(wrapped), std::move(forwarder), enable_forwarding, Options{}) {}

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  // Switches real-time sending on and sends what was kept, in batches.
  void EnableForwarding() const;
  // Switches back to keeping records; says so once, at INFO.
  void DisableForwarding() const;
  // Stops forwarding and keeping records until ClearShutdown; the kept ones stay.
  void Shutdown() const;
  void ClearShutdown() const;

  // The kept entries, newest first.
  std::vector<LogEntry> BufferedEntries() const;

  // Whether a record the wrapped chain drops still has an effect here: while the master switch
  // is on and no shutdown holds forwarding, every record is kept or sent.
  bool ActsOnDroppedRecords() const;
  const HandlerPtr& wrapped() const { return wrapped_; }

 private:
  class State;
  LogInterceptor(HandlerPtr wrapped, std::shared_ptr<State> state);

  const HandlerPtr wrapped_;
  const std::shared_ptr<State> state_;
};

// The interceptor of the configured chain, which the four switches below act on; none before
// logging is configured (the switches then do nothing).
void SetGlobalInterceptor(std::shared_ptr<const LogInterceptor> interceptor);
std::shared_ptr<const LogInterceptor> GlobalInterceptor();

// The plugin "monitoring" (the log collector) became ready or stopped.
void EnableLogForwarding();
void DisableLogForwarding();
// The agent shuts down, or plugins stop for a power transition: nothing is forwarded or kept.
void ShutdownLogForwarding();
// The system resumed: clears the shutdown and switches forwarding on.
void ResumeLogForwarding();

}  // namespace belmoric::logging
