/*
 * Admits or refuses a plugin's call: the size of the request is checked first, then its
 * credentials, and the result is either the plugin's name or the status to return.
 */
#include <fmt/format.h>

#include "internal/grpc/message_limits.h"
#include "internal/grpc/server.h"
#include "internal/grpc/status_error.h"

namespace belmoric::grpc_server {

std::expected<std::string, grpc::Status> PluginGRPCServer::Admit(
    const grpc::ServerContextBase& context, const google::protobuf::Message& request,
    const RejectionRecord& record_rejection) const {
  if (auto refusal = InboundSizeRefusal(request.ByteSizeLong())) return std::unexpected(*refusal);
  auto name = authenticate(context);
  // An oversized request has already returned, so the callback hears only of failed
  // authentication.
  if (!name && record_rejection) record_rejection(name.error());
  return name;
}

PluginGRPCServer::RejectionRecord PluginGRPCServer::StreamCallRejection(
    std::string_view call) const {
  // Captures the view, not its text, so both the text and this server must outlive the returned
  // callback.
  return [this, call](const grpc::Status& refusal) {
    logging::LogDegradation(logger, fmt::format("{} authentication rejected", call),
                            "plugin credentials were invalid or unavailable",
                            "request was rejected; restart or re-register the plugin",
                            fmt::format("{} authentication failure details", call),
                            StatusError(refusal));
  };
}

}  // namespace belmoric::grpc_server
