/*
 * Fills one settings store shared by the whole process and answers from it. A load empties the
 * store, has ReadFiles put the main file and then the override file into it, records the paths it
 * used as run-time values and marks the state loaded last. Readers take the state's lock shared,
 * while loads and changes take it exclusively. Until a load has succeeded, reads come back empty
 * and changes are refused.
 */
#include "internal/config/config.h"

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/config/defaults.h"
#include "internal/config/file_io.h"
#include "internal/config/known_settings.h"
#include "internal/config/main_file.h"
#include "internal/config/override_file.h"
#include "internal/config/setting_values.h"
#include "internal/config/store_state.h"
#include "internal/config/text.h"

namespace belmoric::config {
namespace {

// The first file output's path becomes "agent.log_file_path"; only its "config" section counts.
void setAgentLogFilePath(KeyStore& store) {
  std::optional<Value> outputs = store.Lookup("logging.outputs");
  if (!outputs || !outputs->is_array()) return;
  // The first usable output wins: with a stderr output followed by a file output at
  // /var/tmp/agent.log, the loop passes over the first and stores that path.
  for (const Value& output : *outputs) {
    if (!output.is_object()) continue;
    auto type = output.find("type");
    auto settings = output.find("config");
    if (type == output.end() || !type->is_string() || *type != "file") continue;
    if (settings == output.end() || !settings->is_object()) continue;
    auto path = settings->find("path");
    // An empty or non-text path does not end the search, so a later file output can still supply
    // one.
    if (path == settings->end() || !path->is_string() ||
        path->get_ref<const std::string&>().empty()) {
      continue;
    }
    // Run-time values rank highest, so this covers an "agent.log_file_path" written in a file. If
    // no output qualifies, nothing is put and such a value stays visible.
    store.Put(Layer::kRunTime, "agent.log_file_path", *path);
    return;
  }
}

// Reads both files into `store`; a missing main file is refused only when `must_exist`.
base::Result<std::string> ReadFiles(KeyStore& store, const std::string& main_path, bool must_exist,
                                    std::vector<std::size_t>& without_equals) {
  if (auto main = loadMainConfigFile(main_path, store, &without_equals); !main) {
    // Only "does not exist" may pass here. A main file that is there but cannot be read or parsed
    // stops the load.
    if (!base::Is(main.error(), base::ErrNotExist)) {
      return base::Fail(
          base::Wrapf(main.error(), "failed to load main config file '{}'", main_path));
    }
    if (must_exist) return base::Fail(base::Errorf("config file '{}' not found", main_path));
  }
  // Derived from the main path even when that file was not found, so an override file can apply on
  // its own. The path is returned whether or not the file exists, for LoadAgent to record.
  std::string override_path = OverrideFilePath(main_path);
  if (auto layer = loadOverrideConfigFile(override_path, store); !layer) {
    if (!base::Is(layer.error(), base::ErrNotExist)) {
      return base::Fail(
          base::Wrapf(layer.error(), "failed to load override config file '{}'", override_path));
    }
  }
  return override_path;
}

}  // namespace

// The state is built on the first call, and the language makes that happen once even when several
// threads arrive together.
StoreState& State() {
  static StoreState state;
  return state;
}

base::Result<> LoadAgent(std::string_view path, MainFile main_file) {
  StoreState& state = State();
  // Held across the file reads, so no reader meets a store that is only partly filled.
  base::WriterLock lock(state.mu);
  state.store = newKeyStore();
  state.main_lines_without_equals.clear();
  const std::string given = path.empty() ? getDefaultConfigPath() : std::string(path);
  auto main_path = AbsolutePath(given);
  if (!main_path) return base::Fail(main_path.error());
  auto override_path = ReadFiles(state.store, *main_path, main_file == MainFile::kMustExist,
                                 state.main_lines_without_equals);
  if (!override_path) return base::Fail(override_path.error());
  // SettingSource, UnknownSettings and SkippedMainFileLines look these paths up to name a file.
  state.store.Put(Layer::kRunTime, "agent.config_file_path", *main_path);
  state.store.Put(Layer::kRunTime, "agent.config_override_file_path", *override_path);
  // Must follow ReadFiles, because it looks "logging.outputs" up through the layers. When neither
  // file sets it, the path comes from the built-in file output.
  setAgentLogFilePath(state.store);
  state.loaded = true;
  return {};
}

// An empty path means belmoric.conf in the working directory, and only that file may be absent:
// ReadFiles gets !path.empty() as `must_exist`.
base::Result<> Load(std::string_view path) {
  std::string main_path;
  if (path.empty()) {
    auto cwd = WorkingDirectory();
    if (!cwd) return base::Fail(base::Wrap(cwd.error(), "failed to get current directory"));
    main_path = base::PathJoin(*cwd, "belmoric.conf");
  } else {
    auto absolute = AbsolutePath(path);
    if (!absolute) return base::Fail(absolute.error());
    main_path = std::move(*absolute);
  }
  StoreState& state = State();
  // Taken after the path is resolved, so a failure up to here leaves the earlier store untouched.
  base::WriterLock lock(state.mu);
  state.store = newKeyStore();
  state.main_lines_without_equals.clear();
  if (auto read = ReadFiles(state.store, main_path, !path.empty(), state.main_lines_without_equals);
      !read) {
    return base::Fail(read.error());
  }
  // Only the main path is recorded; the override path and the log file path are recorded by
  // LoadAgent alone.
  state.store.Put(Layer::kRunTime, "agent.config_file_path", main_path);
  state.loaded = true;
  return {};
}

std::vector<UnknownSetting> UnknownSettings() {
  StoreState& state = State();
  base::ReaderLock lock(state.mu);
  std::vector<UnknownSetting> unknown;
  if (!state.loaded) return unknown;
  const std::pair<Layer, std::string_view> files[] = {
      {Layer::kMainFile, "agent.config_file_path"},
      {Layer::kOverrideFile, "agent.config_override_file_path"},
  };
  for (const auto& [layer, path_key] : files) {
    const std::optional<Value> path = state.store.Lookup(path_key);
    // Walks one file's layer rather than the merged view, so defaults and run-time values are not
    // reported, and a key unknown in both files is listed once for each.
    for (const auto& [key, value] : state.store.layer(layer)) {
      if (auto text = UnknownSettingText(key)) {
        unknown.push_back({path && path->is_string() ? path->get<std::string>() : "", *text});
      }
    }
  }
  return unknown;
}

std::vector<SkippedLine> SkippedMainFileLines() {
  StoreState& state = State();
  base::ReaderLock lock(state.mu);
  std::vector<SkippedLine> skipped;
  if (!state.loaded) return skipped;
  const std::optional<Value> path = state.store.Lookup("agent.config_file_path");
  const std::string file = path && path->is_string() ? path->get<std::string>() : "";
  for (const std::size_t line : state.main_lines_without_equals)
    skipped.push_back({file, line});
  return skipped;
}

// Asks the layers from the highest down and stops at the first that holds the key. With a key set
// in both files, the override file's path is returned.
std::string SettingSource(std::string_view key) {
  StoreState& state = State();
  base::ReaderLock lock(state.mu);
  if (!state.loaded) return "";
  // The layer is searched directly, so the key is lowered here first.
  const std::string lowered = ToLower(key);
  const std::pair<Layer, std::string_view> files[] = {
      {Layer::kRunTime, ""},
      {Layer::kOverrideFile, "agent.config_override_file_path"},
      {Layer::kMainFile, "agent.config_file_path"},
  };
  for (const auto& [layer, path_key] : files) {
    if (!state.store.layer(layer).contains(lowered)) continue;
    if (path_key.empty()) return "";
    // Uses the store's Lookup because Get would take the lock again while this function holds it.
    const std::optional<Value> path = state.store.Lookup(path_key);
    return path && path->is_string() ? path->get<std::string>() : "";
  }
  return "";
}

std::optional<Value> Get(std::string_view key) {
  StoreState& state = State();
  base::ReaderLock lock(state.mu);
  if (!state.loaded) return std::nullopt;
  return state.store.Lookup(key);
}

std::string DataDirectory() {
  const std::optional<Value> database = Get("database.db_file_path");
  // A database path that is not text gives an empty directory, just like no path at all.
  if (!database || !database->is_string()) return "";
  return DataDirectoryOf(database->get_ref<const std::string&>());
}

base::Result<> Set(std::string_view key, const Value& value) {
  StoreState& state = State();
  base::WriterLock lock(state.mu);
  // A value accepted before the first load would be lost, since each load starts from a new store.
  if (!state.loaded) return base::Fail(NotLoadedError());
  state.store.Set(key, value);
  return {};
}

base::Result<> Delete(std::string_view key) {
  StoreState& state = State();
  base::WriterLock lock(state.mu);
  if (!state.loaded) return base::Fail(NotLoadedError());
  return state.store.Delete(key);
}

bool IsLoaded() {
  StoreState& state = State();
  base::ReaderLock lock(state.mu);
  return state.loaded;
}

// Goes through Set, so it is refused before a load, and a later load drops the version until it is
// recorded again.
base::Result<> SetAgentVersion(std::string_view version) {
  return Set("agent.version", std::string(version));
}

std::string DefaultConfigPath() {
  return getDefaultConfigPath();
}

}  // namespace belmoric::config
