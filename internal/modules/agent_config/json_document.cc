/*
 * Checks that a config document parses and carries a given set of top-level members, stopping at
 * the first name that is absent.
 */
#include "internal/modules/agent_config/json_document.h"

#include "internal/base/go_quote.h"

namespace belmoric::agent_config {

base::Result<> requireFields(std::string_view document, const std::vector<std::string>& names) {
  auto parsed = base::gojson::DecodeNumberLiterals(document);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid config JSON"));
  if (auto object = base::gojson::ObjectOrNull(*parsed, "map[string]json.RawMessage"); !object) {
    return base::Fail(base::Wrap(object.error(), "invalid config JSON"));
  }
  for (const std::string& name : names) {
    // Literal null gets past ObjectOrNull, so it fails here on the first listed name.
    if (!parsed->is_object() || !parsed->contains(name)) {
      return base::Fail(base::Errorf("missing required field {}", base::GoQuote(name)));
    }
  }
  return {};
}

}  // namespace belmoric::agent_config
