/*
 * Gives gRPC statuses the textual form used in records: StatusError looks the code up through
 * StatusCodeName and joins it with the message.
 */
#include "internal/plugin_host/status_error.h"

#include <fmt/format.h>

#include <array>

namespace belmoric::plugin_host {

std::string_view StatusCodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow gRPC's values 0 to 16: CANCELLED is 1
  // and gives "Canceled".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<std::size_t>(code);
  // A negative code becomes a huge index in the cast, so this one comparison covers both ends.
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

base::Error StatusError(const grpc::Status& status) {
  return base::Error(fmt::format("rpc error: code = {} desc = {}",
                                 StatusCodeName(status.error_code()), status.error_message()));
}

grpc::Status ServerStopping() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "server stopping");
}

}  // namespace belmoric::plugin_host
