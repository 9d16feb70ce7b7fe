#include "internal/config/agent/directory_settings.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/file_path.h"
#include "internal/base/format_v.h"
#include "internal/base/go_quote.h"
#include "internal/config/config.h"
#include "internal/config/text.h"

namespace belmoric::config::agent {
namespace {

bool IsAbsolutePath(const Value& value) {
  return value.is_string() && base::PathIsAbs(value.get_ref<const std::string&>());
}

// `source`: the file that set the value, or "" for one not set by a file yet.
base::Error NotAbsolute(std::string_view subject, const Value& value, std::string_view source) {
  const std::string shown =
      value.is_string() ? base::GoQuote(value.get<std::string>()) : base::FormatV(value);
  return base::Errorf("{} is not an absolute path: {}{}", subject, shown,
                      source.empty() ? "" : fmt::format(" (set in {})", source));
}

struct DirectorySetting {
  std::string_view key;
  std::string_view what;
  // An empty value means none: the agent then keeps no data directory.
  bool empty_is_none;
};
constexpr DirectorySetting kPluginDir{"agent.plugin_dir", "the plugin directory", false};
constexpr DirectorySetting kDatabase{"database.db_file_path", "the database file", true};
constexpr DirectorySetting kLogFile{"agent.log_file_path", "the log file", false};

std::optional<base::Error> DirectoryValueError(const DirectorySetting& setting,
                                               std::string_view key, const Value& value,
                                               std::string_view source) {
  if (setting.empty_is_none && value == "") return std::nullopt;
  if (IsAbsolutePath(value)) return std::nullopt;
  return NotAbsolute(fmt::format("{} {}", setting.what, key), value, source);
}

// The file outputs of "logging.outputs", each with its path at the top or in "config".
base::Result<> CheckLogOutputs() {
  const std::optional<Value> outputs = Get("logging.outputs");
  if (!outputs || !outputs->is_array()) return {};
  for (std::size_t i = 0; i < outputs->size(); ++i) {
    const Value& output = (*outputs)[i];
    if (!output.is_object() || output.value("type", Value()) != "file") continue;
    const Value* path = nullptr;
    if (auto top = output.find("path"); top != output.end()) path = &*top;
    if (auto settings = output.find("config"); settings != output.end() && settings->is_object()) {
      if (auto inner = settings->find("path"); inner != settings->end()) path = &*inner;
    }
    // A file output without a text path is refused by the logging set-up, in its own words.
    if (path == nullptr || !path->is_string() || IsAbsolutePath(*path)) continue;
    return base::Fail(NotAbsolute(fmt::format("the log file of output {} in logging.outputs", i),
                                  *path, SettingSource("logging.outputs")));
  }
  return {};
}

}  // namespace

base::Result<> CheckDirectorySettings() {
  // The log file path after the file outputs, the first of which sets it (LoadAgent), so that the
  // error names the setting an operator wrote.
  for (const DirectorySetting* setting : {&kPluginDir, &kDatabase}) {
    const std::optional<Value> value = Get(setting->key);
    if (!value) continue;
    if (auto error =
            DirectoryValueError(*setting, setting->key, *value, SettingSource(setting->key))) {
      return base::Fail(*error);
    }
  }
  if (auto outputs = CheckLogOutputs(); !outputs) return outputs;
  if (const std::optional<Value> log = Get(kLogFile.key)) {
    if (auto error =
            DirectoryValueError(kLogFile, kLogFile.key, *log, SettingSource(kLogFile.key))) {
      return base::Fail(*error);
    }
  }
  return {};
}

base::Result<> CheckDirectoryValue(std::string_view key, const Value& value) {
  const std::string lower = ToLower(key);
  for (const DirectorySetting* setting : {&kPluginDir, &kDatabase, &kLogFile}) {
    if (lower != setting->key) continue;
    if (auto error = DirectoryValueError(*setting, key, value, "")) return base::Fail(*error);
  }
  return {};
}

}  // namespace belmoric::config::agent
