#pragma once

#include <grpcpp/grpcpp.h>

#include <cstddef>

namespace belmoric::plugin_host {

// The threads that serve one plugin's unary calls unless a caller says otherwise.
inline constexpr std::size_t kDefaultRequestThreads = 16;
// The calls of one plugin that the server's transport holds open at once unless a caller says
// otherwise: well above what the other limits let a plugin hold (an RPC stream, a Receive stream,
// a few stream bridges, a unary call per request thread).
inline constexpr std::size_t kDefaultOpenCalls = 64;

// Prepares the builder of a plugin's gRPC server: the transport's message sizes (see
// message_limits.h), and at most `request_threads` threads (2 at the least) for its unary calls,
// which wait for work without waking on a schedule. gRPC refuses the calls that find every one of
// them busy with RESOURCE_EXHAUSTED ("Server Threadpool Exhausted"), so that a plugin making calls
// by the thousand at once does not make the agent start a thread for each.
// The transport holds at most `open_calls` calls (1 at the least) open at once: the plugin's own
// gRPC library holds a further call back until one of them ends. Calls made by the thousand at
// once then wait in the plugin, not in the agent, and the agent reads no more of them than it
// answers: otherwise it parses the whole burst before it writes the answer to the first of them,
// which then arrives seconds late, or as a reset once a stream's reset grace has passed.
// Linking this also brings in the process's own callback queue (see plugin_server_builder.cc), so
// that the server's callback reactors run on threads that sleep while nothing happens.
void ConfigurePluginServerBuilder(grpc::ServerBuilder& builder,
                                  std::size_t request_threads = kDefaultRequestThreads,
                                  std::size_t open_calls = kDefaultOpenCalls);

}  // namespace belmoric::plugin_host
