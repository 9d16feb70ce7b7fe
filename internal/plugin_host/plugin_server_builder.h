#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>

namespace belmoric::plugin_host {

// The threads that serve one plugin's unary calls unless a caller says otherwise.
inline constexpr std::size_t kDefaultRequestThreads = 16;

// Prepares the builder of a plugin's gRPC server: the transport's message sizes (see
// message_limits.h), and at most `request_threads` threads (2 at the least) for its unary calls,
// which wait for work without waking on a schedule. gRPC refuses the calls that find every one of
// them busy with RESOURCE_EXHAUSTED ("Server Threadpool Exhausted"), so that a plugin making calls
// by the thousand at once does not make the agent start a thread for each.
// Linking this also brings in the process's own callback queue (see plugin_server_builder.cc), so
// that the server's callback reactors run on threads that sleep while nothing happens.
void ConfigurePluginServerBuilder(grpc::ServerBuilder& builder,
                                  std::size_t request_threads = kDefaultRequestThreads);

}  // namespace belmoric::plugin_host
