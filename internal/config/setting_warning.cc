/*
 * Logs the warning for a setting whose value cannot be used. The setting's kind picks a row of
 * wording, and the unparsable-text flag then picks one of two messages that are filled from that
 * row. Both messages carry a reason and an action for the operator.
 */
#include "internal/config/setting_warning.h"

#include <fmt/format.h>

namespace belmoric::config {
namespace {

// How the warning names each kind: the kind itself, with and without its article, and the text
// an operator may set instead.
struct KindWords {
  std::string_view name;
  std::string_view with_article;
  std::string_view valid;
  std::string_view supported;
};

// The returned views point at string literals, so they stay valid after the return.
KindWords WordsFor(SettingKind kind) {
  switch (kind) {
    case SettingKind::kInteger:
      return {"integer", "an integer", "a valid integer", "an integer or decimal string"};
    case SettingKind::kSeconds:
      return {"duration", "a duration", "a whole number of seconds",
              "a whole number of seconds or its decimal string"};
    case SettingKind::kBool:
      return {"boolean", "a boolean", "a supported boolean value", "a boolean or boolean string"};
    case SettingKind::kStringList:
      return {"list", "a list", "a list of strings", "a list or comma-separated string"};
  }
  // Reached for a kind without a case above, so that the warning still reads as a sentence.
  return {"value", "a value", "a valid value", "a valid value"};
}

}  // namespace

void WarnUnusableSetting(const logging::Logger& logger, std::string_view key,
                         const UnusableSetting& unusable) {
  const KindWords words = WordsFor(unusable.kind);
  // Text of the wrong form: a kSeconds setting is told to use "a whole number of seconds".
  if (unusable.unparsable_text) {
    logger.Warn(fmt::format("config value is not a valid {}; default retained", words.name),
                "reason",
                fmt::format("configured value could not be parsed as {}", words.with_article),
                "action", fmt::format("set the configuration key to {}", words.valid), "key", key,
                "value", unusable.shown, "setting", key);
    return;
  }
  // A value of another type: `shown` goes under "type" instead of "value", and the advice also
  // names the string form.
  logger.Warn(
      fmt::format("config value has unexpected type for {} field, keeping default", words.name),
      "reason",
      fmt::format("configured value type is not supported for {} field", words.with_article),
      "action", fmt::format("set the configuration key to {}", words.supported), "key", key, "type",
      unusable.shown, "setting", key);
}

}  // namespace belmoric::config
