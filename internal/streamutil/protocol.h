#pragma once

#include <chrono>
#include <string_view>

#include "internal/core/exchanges.h"

namespace belmoric::streamutil {

// The streams controller's exchanges, as a participant uses them.
inline constexpr std::string_view kControlExchange = core::kStreamControlExchange;
inline constexpr std::string_view kEventExchange = core::kStreamEventExchange;
inline constexpr std::string_view kMethodConnectParticipant = "connect_participant";
inline constexpr std::string_view kMethodDelete = "delete";
inline constexpr std::string_view kPingTopicPrefix = "ping.";
inline constexpr std::string_view kDeletedTopicPrefix = "deleted.";

inline constexpr std::string_view kRoleListen = "listen";
inline constexpr std::string_view kRoleDial = "dial";

// Metadata keys of requests, replies and pings.
inline constexpr std::string_view kStreamIDKey = "stream_id";
inline constexpr std::string_view kParticipantIDKey = "participant_id";
inline constexpr std::string_view kRoleKey = "role";
inline constexpr std::string_view kAddressKey = "address";

// The controller deletes a stream whose participant has been silent for 45 s, so the default
// leaves room for two lost pings.
inline constexpr std::chrono::seconds kDefaultPingInterval{15};
inline constexpr std::chrono::seconds kConnectRequestTimeout{10};
inline constexpr std::chrono::seconds kDeleteRequestTimeout{2};

}  // namespace belmoric::streamutil
