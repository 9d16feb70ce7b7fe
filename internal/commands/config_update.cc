#include "internal/commands/config_update.h"

#include <map>

#include "internal/base/format_v.h"
#include "internal/base/go_parse.h"
#include "internal/base/go_strings.h"
#include "internal/commands/command_setup.h"
#include "internal/config/agent/directory_settings.h"
#include "internal/config/config.h"
#include "internal/config/defaults.h"
#include "internal/config/file_io.h"
#include "internal/config/known_settings.h"
#include "internal/config/list_settings.h"
#include "internal/config/main_file.h"
#include "internal/config/override_file.h"
#include "internal/config/setting_values.h"
#include "internal/config/text.h"
#include "internal/httpclient/url.h"

namespace belmoric::commands {
namespace {

struct Change {
  std::string key;
  config::Value value;
};

// Checks and converts every argument; nothing is read before all of them pass.
base::Result<std::vector<Change>> ParseChanges(const std::vector<std::string>& args) {
  std::vector<Change> changes;
  for (const std::string& arg : args) {
    std::size_t eq = arg.find('=');
    if (eq == std::string::npos) {
      return base::Fail(base::Errorf("invalid format '{}', expected key=value", arg));
    }
    std::string_view key = base::TrimSpace(std::string_view(arg).substr(0, eq));
    std::string_view value = base::TrimSpace(std::string_view(arg).substr(eq + 1));
    if (key.empty()) return base::Fail(base::Errorf("empty key in '{}'", arg));
    changes.push_back({std::string(key), convertValue(value)});
  }
  return changes;
}

// Main-file values are text: a list-only setting written there would be reported as saved and
// then leave the agent without a usable value.
base::Result<> RefuseListOnlyKeys(const std::vector<Change>& changes, std::string_view main_path) {
  for (const Change& change : changes) {
    if (!config::IsListOnlyKey(change.key)) continue;
    return base::Fail(base::Errorf(
        "'{}' takes a list, which the main file cannot hold; set it in the override file '{}'",
        change.key, config::OverrideFilePath(main_path)));
  }
  return {};
}

// A misspelt key of the agent's own sections would be saved and then never read; plugins' keys
// are theirs to name.
base::Result<> RefuseUnknownAgentKeys(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    if (auto unknown = config::UnknownSettingText(change.key)) {
      return base::Fail(base::Error(*unknown));
    }
  }
  return {};
}

// A setting whose built-in default is a number or a flag takes only such a value: any other would
// be saved and then, at the agent's next start, dropped for the default with a warning in the
// agent's log, where the operator who set it does not look.
base::Result<> RefuseValuesOfTheWrongKind(const std::vector<Change>& changes) {
  const config::KeyStore defaults = config::newKeyStore();
  for (const Change& change : changes) {
    const std::optional<config::Value> builtin = defaults.Lookup(config::ToLower(change.key));
    if (!builtin) continue;
    // As the agent will read it back: the main file holds text.
    const config::Value saved(config::formatConfigValue(change.value));
    std::string_view kind;
    if (builtin->is_number_integer() && !config::IntegerSetting(saved)) {
      kind = "an integer";
    } else if (builtin->is_boolean() && !config::BoolSetting(saved)) {
      kind = "a boolean";
    } else {
      continue;
    }
    return base::Fail(
        base::Errorf("'{}' is not a valid value for {}, which takes {} (built-in default {})",
                     base::FormatV(change.value), change.key, kind, base::FormatV(*builtin)));
  }
  return {};
}

// A plugin, data or log directory that is not an absolute path would be saved and then keep the
// agent from starting.
base::Result<> RefuseDirectoriesThatAreNotAbsolute(const std::vector<Change>& changes) {
  for (const Change& change : changes) {
    // As the agent will read it back: the main file holds text.
    const config::Value saved(config::formatConfigValue(change.value));
    if (auto refused = config::agent::CheckDirectoryValue(change.key, saved); !refused) {
      return refused;
    }
  }
  return {};
}

// Values that grant access to the management backend are not echoed to the terminal, where
// they would stay in scroll-back and captured session logs; nor is what a URL carries of a
// password or token (the repository's).
std::string EchoedValue(std::string_view key, const config::Value& value) {
  const std::string lower = config::ToLower(key);
  if (lower.ends_with("deployment_key")) return "********";
  if (lower.ends_with("_url") && value.is_string()) {
    return httpclient::RedactUrl(value.get_ref<const std::string&>());
  }
  return base::FormatV(value);
}

}  // namespace

config::Value convertValue(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  if (auto integer = base::GoParseInt(text)) return *integer;
  if (auto number = base::GoParseFloat(text)) return *number;
  return std::string(text);
}

base::Result<> UpdateMultipleConfig(std::string_view path, const std::vector<std::string>& args,
                                    std::ostream& out) {
  const std::string used = BeginCommand(path);
  auto changes = ParseChanges(args);
  if (!changes) return base::Fail(changes.error());
  if (auto refused = RefuseListOnlyKeys(*changes, config::AbsolutePath(used).value_or(used));
      !refused) {
    return refused;
  }
  if (auto refused = RefuseUnknownAgentKeys(*changes); !refused) return refused;
  if (auto refused = RefuseValuesOfTheWrongKind(*changes); !refused) return refused;
  if (auto refused = RefuseDirectoriesThatAreNotAbsolute(*changes); !refused) return refused;
  if (auto loaded = LoadSettings(used); !loaded) return loaded;

  // Applied in the order given, so that the last value of a key given twice wins.
  std::vector<std::string> keys;
  std::vector<std::string> distinct;
  std::map<std::string, config::Value> last_value;
  for (const Change& change : *changes) {
    if (auto set = config::Set(change.key, change.value); !set) {
      return base::Fail(
          base::Wrapf(set.error(), "failed to set {}={}", change.key, base::FormatV(change.value)));
    }
    keys.push_back(change.key);
    if (!last_value.contains(change.key)) distinct.push_back(change.key);
    last_value[change.key] = change.value;
  }
  if (auto saved = config::SaveMainConfig(used, keys); !saved) {
    return base::Fail(base::Wrap(saved.error(), "failed to save config"));
  }

  out << "Successfully updated " << distinct.size() << " configuration value(s):\n";
  for (const std::string& key : distinct) {
    out << "  " << key << '=' << EchoedValue(key, last_value[key]) << '\n';
  }
  out << "Configuration saved to: " << used << '\n';
  return {};
}

base::Result<> SetConfig(std::string_view path, std::string_view key, std::string_view value,
                         std::ostream& out) {
  return UpdateMultipleConfig(path, {fmt::format("{}={}", key, value)}, out);
}

base::Result<> DeleteConfig(std::string_view path, std::string_view key, std::ostream& out) {
  const std::string used = BeginCommand(path);
  if (auto loaded = LoadSettings(used); !loaded) return loaded;
  if (!config::Get(key))
    return base::Fail(base::Errorf("configuration key '{}' does not exist", key));
  if (auto deleted = config::Delete(key); !deleted) {
    return base::Fail(base::Wrapf(deleted.error(), "failed to delete key '{}'", key));
  }
  if (auto removed = config::DeleteMainConfigKeys(used, {std::string(key)}); !removed) {
    return base::Fail(base::Wrap(removed.error(), "failed to remove key from config file"));
  }
  out << "Successfully deleted configuration key: " << key << '\n';
  out << "Configuration saved to: " << used << '\n';
  return {};
}

}  // namespace belmoric::commands
