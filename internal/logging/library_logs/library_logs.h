#pragma once

#include <string_view>

namespace belmoric::logging {

// The components of the records that the libraries' lines become.
inline constexpr std::string_view kProtobufComponent = "protobuf";
inline constexpr std::string_view kGrpcComponent = "grpc";

// From now on libprotobuf's and gRPC's own log lines (a string field that is not UTF-8, a
// transport failure) become records of the agent's logger, under the components "protobuf" and
// "grpc", at the levels the libraries gave them, rather than lines of their own on standard error.
// Which lines gRPC emits at all is still its own setting. Call once, before other threads run.
void RouteLibraryLogs();

}  // namespace belmoric::logging
