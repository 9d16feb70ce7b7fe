#pragma once

#include <grpcpp/support/status.h>

#include <nlohmann/json.hpp>

namespace belmoric::testplugin {

// The outcome of a step that succeeded without a call to report.
nlohmann::json Ok();
// The outcome of a step that made one call: its gRPC status as code and message.
nlohmann::json StatusJson(const grpc::Status& status);

}  // namespace belmoric::testplugin
