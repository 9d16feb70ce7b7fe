/*
 * Turns refused plugin calls into log records. A reached limit is first counted by the record
 * limiter and may be dropped there, while refused credentials go straight to LogDegradation with
 * the gRPC status wrapped as a StatusError. StreamCallRejection writes nothing itself; it returns
 * the function that PluginRegistration::Admit can run on a refusal.
 */
#include "internal/plugin_host/plugin_call_log.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {

PluginCallLog::PluginCallLog(logging::Logger logger, logging::RecordLimit limit)
    : logger_(std::move(logger)), records_(limit) {}

void PluginCallLog::LimitReached(std::string_view plugin_name, std::string_view limit,
                                 std::uint64_t value) {
  // The key holds the limit's name but not its value, so each limit is counted apart and reaching
  // one doesn't hold back the first record of another.
  const auto held_back = records_.Admit(fmt::format("plugin call refused: limit reached {}", limit),
                                        /*burst=*/1);
  // This tests presence, not the number: a count of 0 still writes the record.
  if (!held_back) return;
  logger_.Warn("plugin call refused: limit reached", "reason",
               "the plugin holds as much of this resource as one plugin may", "action",
               "the call failed with RESOURCE_EXHAUSTED; fix the plugin or raise the setting",
               "plugin_name", plugin_name, "limit", limit, "limit_value", value,
               logging::SuppressedRecords(*held_back));
}

void PluginCallLog::AuthenticationRejected(std::string_view what,
                                           const grpc::Status& refusal) const {
  const std::string message = fmt::format("plugin {} authentication rejected", what);
  const std::string detail = fmt::format("plugin {} authentication failure details", what);
  // Any `what` other than "subscription" reads as a stream here, so "rpc stream" gives "stream
  // request was rejected; ...".
  const std::string action =
      fmt::format("{} request was rejected; restart or re-register the plugin",
                  what == "subscription" ? "subscription" : "stream");
  logging::LogDegradation(logger_, message, "plugin credentials were invalid or unavailable",
                          action, detail, StatusError(refusal));
}

RejectionRecord PluginCallLog::StreamCallRejection(std::string_view call) const {
  // The function keeps `this` and a view of `call`, so this log and the characters behind `call`
  // must outlive it; a string literal does.
  return [this, call](const grpc::Status& refusal) {
    logging::LogDegradation(logger_, fmt::format("{} authentication rejected", call),
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            fmt::format("{} authentication failure details", call),
                            StatusError(refusal));
  };
}

}  // namespace belmoric::plugin_host
