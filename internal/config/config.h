#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/key_store.h"

namespace belmoric::config {

// The process-wide settings store: built-in defaults, the main file, the override file beside
// it and values set at run time, highest last. Keys are dotted and case-insensitive. Any thread
// may call these functions.

// Whether a load accepts a main file that does not exist.
enum class MainFile { kMayBeMissing, kMustExist };

// Loads the store for the service. An override file that does not exist is no error, nor is a
// missing main file unless `main_file` is kMustExist: "config file '<path>' not found".
base::Result<> LoadAgent(std::string_view path, MainFile main_file = MainFile::kMayBeMissing);

// Loads the store for a configuration command: a given main file must exist.
base::Result<> Load(std::string_view path);

// A key of the agent's own sections that a file of the last load holds and the agent does not
// know: the file, and the text that names the key and the known setting nearest to it.
struct UnknownSetting {
  std::string file;
  std::string text;
};

// The unknown settings of the last LoadAgent, those of the main file first, each file's in key
// order. The values are kept all the same: nothing reads them.
std::vector<UnknownSetting> UnknownSettings();

// A line of the main file that sets nothing: no "=" in it.
struct SkippedLine {
  std::string file;
  std::size_t line = 0;  // from 1
  bool operator==(const SkippedLine&) const = default;
};

// The main-file lines of the last load that hold no "=", in file order. The load skips them.
std::vector<SkippedLine> SkippedMainFileLines();

// The file whose value of `key` the store answers with: the main or the override file of the last
// load; empty for a built-in default, a value set at run time and a key nothing holds.
std::string SettingSource(std::string_view key);

// The value of `key` (a copy), or nothing; before the first load every key is unknown.
std::optional<Value> Get(std::string_view key);

// DataDirectoryOf (setting_values.h) the database path of the loaded settings.
std::string DataDirectory();

// Holds `value` under `key` in memory until the next load.
base::Result<> Set(std::string_view key, const Value& value);

// Removes `key` and the keys below it from every layer but the defaults.
base::Result<> Delete(std::string_view key);

// True once a load has succeeded.
bool IsLoaded();

// Records the running agent's version under "agent.version".
base::Result<> SetAgentVersion(std::string_view version);

// The main file the configuration commands use when none is named.
std::string DefaultConfigPath();

// Writes the current values of `keys` into the main file at `path`, replacing their lines in
// place or appending them, and keeps every other line as it is.
base::Result<> SaveMainConfig(std::string_view path, const std::vector<std::string>& keys);

// Removes the lines of `keys` from the main file at `path`.
base::Result<> DeleteMainConfigKeys(std::string_view path, const std::vector<std::string>& keys);

// Sets `key` of table `section` in the override file recorded by LoadAgent. The store in memory
// is not changed; the value takes effect at the next load.
base::Result<> SetOverrideSetting(std::string_view section, std::string_view key,
                                  std::string_view value);

}  // namespace belmoric::config
