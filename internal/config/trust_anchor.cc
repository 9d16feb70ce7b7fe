/*
 * Tells the two trust-anchor keys from the rest and turns a match into an error, while another key
 * passes as success.
 */
#include "internal/config/trust_anchor.h"

#include "internal/base/error.h"

namespace belmoric::config {

bool IsTrustAnchorKey(std::string_view key) {
  return key == kPluginRepoPublicKeyKey || key == kPluginRepoCAFileKey;
}

base::Result<> RefuseTrustAnchorChange(std::string_view key) {
  if (!IsTrustAnchorKey(key)) return {};
  return base::Fail(base::Errorf(
      "configuration key '{}' is a trust anchor and is read from the main configuration file only",
      key));
}

}  // namespace belmoric::config
