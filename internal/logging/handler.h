#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/logging/value.h"

namespace belmoric::logging {

// Levels are signed integers; values between the named ones are valid levels too.
using Level = int;
inline constexpr Level kLevelTrace = -8;
inline constexpr Level kLevelDebug = -4;
inline constexpr Level kLevelInfo = 0;
inline constexpr Level kLevelWarn = 4;
inline constexpr Level kLevelError = 8;

// The record of one logging call. Its string values may refer to the call's arguments
// (Value::Borrow) and so hold only while Handle runs; a handler that keeps a record or any value
// of it keeps a copy, and copies own their text.
struct Record {
  std::chrono::system_clock::time_point time;
  Level level = kLevelInfo;
  std::string message;
  std::vector<Attr> attrs;
  // Where the logging call was made; written only by handlers asked to add the source.
  std::source_location source;
};

// A stage of the logging chain. Handlers are immutable once built (apart from atomics of their
// own) and are shared between threads; deriving one never changes the receiver.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual base::Result<> Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
};

using HandlerPtr = std::shared_ptr<const Handler>;

}  // namespace belmoric::logging
