#pragma once

#include <grpcpp/grpcpp.h>

#include <string_view>

#include "internal/base/error.h"

namespace belmoric::plugin_host {

// The code's name as plugins' logs show it: "Canceled", "InvalidArgument", ...
std::string_view StatusCodeName(grpc::StatusCode code);

// A status as an error value for records: "rpc error: code = <name> desc = <message>".
base::Error StatusError(const grpc::Status& status);

// The status of a stream that the service's stop ended.
grpc::Status ServerStopping();

}  // namespace belmoric::plugin_host
