#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/result.h"

namespace belmoric::bus::socket {

// Options are set by name, as the bus and its consumers name them.
inline constexpr std::string_view kOptionRecvDeadline = "RECV-DEADLINE";   // duration, 0 = none
inline constexpr std::string_view kOptionSendDeadline = "SEND-DEADLINE";   // duration, 0 = none
inline constexpr std::string_view kOptionSubscribe = "SUBSCRIBE";          // bytes (subscriber)
inline constexpr std::string_view kOptionUnsubscribe = "UNSUBSCRIBE";      // bytes (subscriber)
inline constexpr std::string_view kOptionWriteQueueLength = "WRITEQ-LEN";  // integer (publisher)
inline constexpr std::string_view kOptionBacklogLength = "BACKLOG-LEN";    // integer (reply), > 0
// The bytes a subscriber's queue holds at most, besides its 128 frames; integer (subscriber), > 0.
inline constexpr std::string_view kOptionRecvQueueBytes = "RECVQ-BYTES";

// What a subscriber's queue holds at most unless RECVQ-BYTES says otherwise: four frames of the
// largest size a plugin may send, and any number of small ones up to the frame limit.
inline constexpr std::int64_t kDefaultRecvQueueBytes = 16 * 1024 * 1024;

using OptionValue = std::variant<std::chrono::nanoseconds, std::int64_t, std::string>;

// The value as the kind the option takes, or ErrBadType.
base::Result<std::chrono::nanoseconds> DurationOption(const OptionValue& value);
base::Result<std::int64_t> IntegerOption(const OptionValue& value);
base::Result<std::string> BytesOption(const OptionValue& value);

}  // namespace belmoric::bus::socket
