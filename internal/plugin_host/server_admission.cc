/*
 * Decides whether a plugin's call may go ahead and records refusals. Admit yields the caller's
 * plugin name or the status to answer with, and reports a failed authentication through an
 * optional hook such as the one StreamCallRejection builds. LogLimitReached stands apart and
 * records calls refused because the plugin already holds too much.
 */
#include <fmt/format.h>

#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/server.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {

std::expected<std::string, grpc::Status> PluginGRPCServer::Admit(
    const grpc::ServerContextBase& context, const google::protobuf::Message& request,
    const RejectionRecord& record_rejection) const {
  // Size comes first, so an oversized request is refused without authentication and without a call
  // of the hook.
  if (auto refusal = InboundSizeRefusal(request.ByteSizeLong())) return std::unexpected(*refusal);
  auto name = authenticate(context);
  if (!name && record_rejection) record_rejection(name.error());
  return name;
}

PluginGRPCServer::RejectionRecord PluginGRPCServer::StreamCallRejection(
    std::string_view call) const {
  // Captures the pointer and the view, not the text: the server and the characters behind `call`
  // must outlive the hook.
  return [this, call](const grpc::Status& refusal) {
    logging::LogDegradation(logger, fmt::format("{} authentication rejected", call),
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            fmt::format("{} authentication failure details", call),
                            StatusError(refusal));
  };
}

void PluginGRPCServer::LogLimitReached(std::string_view plugin_name, std::string_view limit,
                                       std::uint64_t value) {
  // The limit's name is part of the key, so a flood against one limit does not silence the first
  // record of another.
  const auto held_back = records_.Admit(fmt::format("plugin call refused: limit reached {}", limit),
                                        /*burst=*/1);
  if (!held_back) return;
  logger.Warn("plugin call refused: limit reached", "reason",
              "the plugin holds as much of this resource as one plugin may", "action",
              "the call failed with RESOURCE_EXHAUSTED; fix the plugin or raise the setting",
              "plugin_name", plugin_name, "limit", limit, "limit_value", value,
              logging::SuppressedRecords(*held_back));
}

}  // namespace belmoric::plugin_host
