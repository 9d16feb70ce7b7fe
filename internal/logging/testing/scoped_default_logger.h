#pragma once

#include <utility>

#include "internal/logging/handler.h"
#include "internal/logging/logger.h"

namespace belmoric::logging::testing {

// Makes `handler` (usually a RecordingHandler) the process's default logger while it lives and
// puts the previous default back afterwards, also when the test fails:
//
//   auto records = std::make_shared<RecordingHandler>();
//   ScopedDefaultLogger installed(records);
//
// Keep it alive until every task that logs through the default logger has stopped.
class ScopedDefaultLogger {
 public:
  explicit ScopedDefaultLogger(HandlerPtr handler) { SetDefault(Logger(std::move(handler))); }
  ~ScopedDefaultLogger() { SetDefault(previous_); }
  ScopedDefaultLogger(const ScopedDefaultLogger&) = delete;
  ScopedDefaultLogger& operator=(const ScopedDefaultLogger&) = delete;

 private:
  // Taken before the new default is set: members are initialised before the constructor body.
  Logger previous_ = Default();
};

}  // namespace belmoric::logging::testing
