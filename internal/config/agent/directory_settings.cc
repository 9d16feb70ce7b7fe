#include "internal/config/agent/directory_settings.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "internal/base/file_path.h"
#include "internal/base/format_v.h"
#include "internal/base/go_quote.h"
#include "internal/config/config.h"

namespace belmoric::config::agent {
namespace {

bool IsAbsolutePath(const Value& value) {
  return value.is_string() && base::PathIsAbs(value.get_ref<const std::string&>());
}

base::Error NotAbsolute(std::string_view subject, const Value& value, std::string_view key) {
  const std::string shown =
      value.is_string() ? base::GoQuote(value.get<std::string>()) : base::FormatV(value);
  const std::string source = SettingSource(key);
  return base::Errorf("{} is not an absolute path: {}{}", subject, shown,
                      source.empty() ? "" : fmt::format(" (set in {})", source));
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
                                  *path, "logging.outputs"));
  }
  return {};
}

}  // namespace

base::Result<> CheckDirectorySettings() {
  struct Setting {
    std::string_view key;
    std::string_view what;
    // An empty value means none: the agent then keeps no data directory.
    bool empty_is_none;
  };
  for (const Setting setting : {Setting{"agent.plugin_dir", "the plugin directory", false},
                                Setting{"database.db_file_path", "the database file", true}}) {
    const std::optional<Value> value = Get(setting.key);
    if (setting.empty_is_none && value && *value == "") continue;
    if (value && !IsAbsolutePath(*value)) {
      return base::Fail(
          NotAbsolute(fmt::format("{} {}", setting.what, setting.key), *value, setting.key));
    }
  }
  // Before the log file path that the first file output sets (LoadAgent), so that the error names
  // the setting an operator wrote.
  if (auto outputs = CheckLogOutputs(); !outputs) return outputs;
  if (const std::optional<Value> log = Get("agent.log_file_path"); log && !IsAbsolutePath(*log)) {
    return base::Fail(NotAbsolute("the log file agent.log_file_path", *log, "agent.log_file_path"));
  }
  return {};
}

}  // namespace belmoric::config::agent
