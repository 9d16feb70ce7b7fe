/*
 * Cleans the metadata a plugin sends along before the bus sees it, and compares secrets in
 * constant time.
 */
#include "internal/plugin_host/metadata.h"

#include <openssl/crypto.h>

#include "internal/bus/v1/envelope/envelope.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_host {

core::Metadata sanitizeMetadata(const std::string& plugin_id, const std::string& plugin_name,
                                const google::protobuf::Map<std::string, std::string>* metadata) {
  core::Metadata clean;
  if (metadata) {
    for (const auto& [key, value] : *metadata) {
      if (key.starts_with(bus::v1::kReservedKeyPrefix)) {
        logging::Default().Warn(
            "discarding reserved metadata key from plugin request", "reason",
            "plugin attempted to set metadata reserved for agent core", "action",
            "reserved metadata was discarded; remove the key from the plugin request", "plugin_id",
            plugin_id, "plugin_name", plugin_name, "key", key);
        continue;
      }
      clean.emplace(key, value);
    }
  }
  // Assigned after the loop and whatever it did, so a null or empty map still yields this one
  // entry.
  clean[std::string(bus::v1::kSourceKey)] = plugin_id;
  return clean;
}

bool SecretsEqual(std::string_view a, std::string_view b) {
  // The lengths come first because CRYPTO_memcmp reads a.size() bytes from both sides and would
  // run past the end of a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace belmoric::plugin_host
