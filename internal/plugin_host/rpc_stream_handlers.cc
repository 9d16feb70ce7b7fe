/*
 * Handles a plugin's request to serve an exchange of the bus: the caller is admitted, the request
 * checked, the handler limit applied, and the RPC manager asked to register. Failed admission and
 * a reached limit come back as a gRPC error status. An empty exchange or a refusal by the manager
 * comes back as an OK status with `success` false and a message, so a caller has to look at both.
 */
#include <fmt/format.h>

#include "internal/core/rpc_manager_interface.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/plugin_rpc_stream.h"

namespace belmoric::plugin_host {

namespace pb = ::plugin::v1;

namespace {

// The text gives the setting's name and its current value, so the caller can see which bound
// stopped it.
grpc::Status HandlerLimitReached(std::size_t limit) {
  return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                      fmt::format("handler limit reached: a plugin holds at most {} rpc handlers "
                                  "(agent.plugin_limits.max_rpc_handlers)",
                                  limit));
}

}  // namespace

grpc::Status PluginRpcStream::RegisterRpcHandler(const CallCredentials& caller,
                                                 const pb::RegisterRpcHandlerRequest& request,
                                                 pb::RegisterRpcHandlerResponse& response) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  // Tested before the limit, so a plugin already at its limit still learns that the exchange is
  // empty.
  if (request.exchange().empty()) {
    response.set_success(false);
    response.set_error_message("Exchange cannot be empty");
    return grpc::Status::OK;
  }
  // Each handler holds an exchange of the bus for as long as the plugin runs.
  const std::size_t limit = env_.options.limits.max_rpc_handlers;
  // Counting and registering must happen under one lock. With a limit of 5 and 4 handlers held,
  // two concurrent calls could otherwise both count 4 and end up with 6.
  base::MutexLock serial(handler_mu_);
  if (env_.rpc_manager->PluginHandlerCount(env_.plugin_id) >= limit) {
    log_.LimitReached(*name, "agent.plugin_limits.max_rpc_handlers", limit);
    return HandlerLimitReached(limit);
  }
  auto registered = env_.rpc_manager->RegisterPluginHandler(
      env_.plugin_id, request.exchange(), request.method_topic(), request.is_wildcard());
  if (!registered) {
    // A refusal is the plugin's to handle; a plugin that asks again and again gets a few records.
    if (base::Is(registered.error(), core::ErrHandlerPermissionDenied)) {
      // When Admit yields nothing only the log record is skipped; the response below is filled
      // either way.
      if (auto held_back = log_.Admit("plugin handler registration refused")) {
        logger_.Warn("plugin handler registration refused", "reason",
                     "plugin asked to serve an exchange that belongs to another plugin", "action",
                     "registration refused; the plugin must serve only its own exchanges",
                     "plugin_name", *name, "exchange", request.exchange(), "method_topic",
                     request.method_topic(), logging::SuppressedRecords(*held_back));
      }
    } else if (auto held_back = log_.Admit("error registering plugin handler")) {
      if (request.is_wildcard()) {
        logger_.Error("error registering plugin handler", "error", registered.error(),
                      logging::SuppressedRecords(*held_back));
      } else {
        logger_.Error("error registering plugin handler", "exchange", request.exchange(),
                      "method_topic", request.method_topic(), "error", registered.error(),
                      logging::SuppressedRecords(*held_back));
      }
    }
    response.set_success(false);
    response.set_error_message(registered.error().Message());
    return grpc::Status::OK;
  }
  response.set_success(true);
  return grpc::Status::OK;
}

}  // namespace belmoric::plugin_host
