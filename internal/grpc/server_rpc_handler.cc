/*
 * Registers a handler for an exchange and method topic on behalf of an admitted plugin. Failures
 * come back in two ways: a refusal by Admit is the status of the call itself, while an empty
 * exchange or an error from rpcManager returns status OK with success false and a message, so a
 * caller has to look at both.
 */
#include "internal/grpc/message_limits.h"
#include "internal/grpc/server.h"

namespace belmoric::grpc_server {

namespace pb = ::plugin::v1;

grpc::Status PluginGRPCServer::RegisterRpcHandler(grpc::ServerContext* context,
                                                  const pb::RegisterRpcHandlerRequest* request,
                                                  pb::RegisterRpcHandlerResponse* response) {
  auto name = Admit(*context, *request);
  if (!name) return name.error();
  // Applies to wildcard requests too: is_wildcard does not excuse an empty exchange.
  if (request->exchange().empty()) {
    response->set_success(false);
    response->set_error_message("Exchange cannot be empty");
    return grpc::Status::OK;
  }
  auto registered = rpcManager->RegisterPluginHandler(
      pluginID, request->exchange(), request->method_topic(), request->is_wildcard());
  if (!registered) {
    if (request->is_wildcard()) {
      logger.Error("error registering plugin handler", "error", registered.error());
    } else {
      logger.Error("error registering plugin handler", "exchange", request->exchange(),
                   "method_topic", request->method_topic(), "error", registered.error());
    }
    response->set_success(false);
    response->set_error_message(registered.error().Message());
    return grpc::Status::OK;
  }
  response->set_success(true);
  return grpc::Status::OK;
}

}  // namespace belmoric::grpc_server
