#pragma once

#include <grpcpp/grpcpp.h>

#include <optional>
#include <string>
#include <string_view>

namespace belmoric::plugin_host {

// The call metadata key of the instance secret.
inline constexpr std::string_view kPluginSecretKey = "x-plugin-secret";

// What a call presented to prove who it is, copied out of its context so that work outliving
// the call (a plugin request still being served) can be checked again. It is all a collaborator
// of the service reads of a unary call's context, and what it is handed in its place: a test
// calls a collaborator with the credentials a plugin would present, without gRPC.
struct CallCredentials {
  bool has_metadata = false;
  // The first "x-plugin-secret" value.
  std::optional<std::string> secret;

  static CallCredentials From(const grpc::ServerContextBase& context);
};

// The first value of a call metadata key (keys arrive in lower case).
std::optional<std::string> FirstMetadataValue(const grpc::ServerContextBase& context,
                                              std::string_view key);

}  // namespace belmoric::plugin_host
