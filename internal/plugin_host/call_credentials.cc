#include "internal/plugin_host/call_credentials.h"

namespace belmoric::plugin_host {

std::optional<std::string> FirstMetadataValue(const grpc::ServerContextBase& context,
                                              std::string_view key) {
  const auto& metadata = context.client_metadata();
  // Values of one key keep the order in which they arrived, so the first in the range is the
  // first the plugin sent.
  grpc::string_ref wanted(key.data(), key.size());
  auto found = metadata.lower_bound(wanted);
  if (found == metadata.end() || found->first != wanted) return std::nullopt;
  return std::string(found->second.data(), found->second.size());
}

CallCredentials CallCredentials::From(const grpc::ServerContextBase& context) {
  return CallCredentials{!context.client_metadata().empty(),
                         FirstMetadataValue(context, kPluginSecretKey)};
}

}  // namespace belmoric::plugin_host
