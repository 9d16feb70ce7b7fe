#pragma once

#include <grpcpp/grpcpp.h>

namespace belmoric::grpc_server {

// Prepares the builder of a plugin's gRPC server: the transport's message sizes (see
// message_limits.h), and request threads that wait for work without waking on a schedule. Linking
// this also brings in the process's own callback queue (see plugin_server_builder.cc), so that the
// server's callback reactors run on threads that sleep while nothing happens.
void ConfigurePluginServerBuilder(grpc::ServerBuilder& builder);

}  // namespace belmoric::grpc_server
