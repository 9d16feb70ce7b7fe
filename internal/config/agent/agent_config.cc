/*
 * Turns the loosely typed settings store into the typed AgentConfig record. GetAgentConfig seeds
 * the interval fields from the built-in defaults, lays the store's values over them and hands the
 * "logging" section to parseLoggingConfig, which builds its outputs one by one. An unusable value
 * does not stop the reading: an integer or boolean field keeps what it held, and a WARN record
 * names the setting. Nothing here loads the settings files, so that must have happened before.
 */
#include "internal/config/agent/agent_config.h"

#include "internal/config/config.h"
#include "internal/config/defaults.h"
#include "internal/config/setting_warning.h"
#include "internal/config/text.h"
#include "internal/logging/logger.h"

namespace belmoric::config::agent {
namespace {

// Built at the first call, not during static initialisation, so it does not depend on the order in
// which other globals are set up.
const logging::Logger& Log() {
  static const logging::Logger logger = logging::NewModuleLogger("agent-core:config");
  return logger;
}

// The value of `key` in a section, or nothing when absent.
const nlohmann::json* Member(const nlohmann::json& section, std::string_view key) {
  // find gives end() on a JSON value that is not an object, so a section of another kind simply
  // has no members. The pointer refers into the section and must not outlive it.
  auto it = section.find(key);
  return it == section.end() ? nullptr : &*it;
}

// Flattens one list element into a type and a settings map. With max_size 5 at the top level and 7
// inside "config", the result holds 7. An element without a text type is still returned, with an
// empty Type and an ERROR record giving its position.
logging::OutputConfig ParseOutput(const nlohmann::json& element, std::size_t index) {
  logging::OutputConfig output;
  bool has_type = false;
  // Top-level settings first, so that the same setting inside "config" wins.
  for (const auto& [name, value] : element.items()) {
    // A "type" that is not text is dropped, not copied into the settings: 3 leaves both Type and
    // Config without it.
    if (name == "type") {
      if (value.is_string()) {
        output.Type = value.get<std::string>();
        has_type = true;
      }
    } else if (name != "config") {
      output.Config[name] = value;
    }
  }
  if (const nlohmann::json* settings = Member(element, "config");
      settings && settings->is_object()) {
    for (const auto& [name, value] : settings->items())
      output.Config[name] = value;
  }
  if (!has_type) {
    Log().Error("logging output missing 'type' field at top level", "output_index", index);
  }
  return output;
}

}  // namespace

// These are the logging module's own defaults, not the values parseLoggingConfig starts from, so
// the two can differ, as MuteAttrs does.
logging::Config AgentConfig::GetLoggingConfig() const {
  return Logging ? *Logging : logging::DefaultConfig();
}

// The key serves the WARN record only; callers pass the full dotted name so that the record points
// at the right setting.
std::optional<std::int64_t> configInt(std::string_view key, const nlohmann::json& value) {
  return UsableOrWarn(Log(), key, IntegerSetting(value));
}

std::optional<bool> configBool(std::string_view key, const nlohmann::json& value) {
  return UsableOrWarn(Log(), key, BoolSetting(value));
}

logging::Config parseLoggingConfig(const nlohmann::json& section) {
  logging::Config config;
  config.Level = "info";
  config.Format = "text";

  // A level of another kind is kept as its text, for the warning that names it.
  if (const auto* level = Member(section, "level")) {
    config.Level = level->is_string() ? level->get<std::string>() : level->dump();
  }
  if (const auto* format = Member(section, "format"); format && format->is_string()) {
    config.Format = format->get<std::string>();
  }
  if (const auto* add_source = Member(section, "add_source")) {
    // The condition tests whether a value was parsed, not the value itself, so a configured false
    // is stored too.
    if (auto parsed = configBool("logging.add_source", *add_source)) config.AddSource = *parsed;
  }
  if (const auto* outputs = Member(section, "outputs"); outputs && outputs->is_array()) {
    for (std::size_t i = 0; i < outputs->size(); ++i) {
      const nlohmann::json& element = (*outputs)[i];
      // A dropped element still counts in the index, so the numbers in later records match
      // positions in the configured list.
      if (!element.is_object()) {
        Log().Error("logging output is not a valid map structure", "output_index", i);
        continue;
      }
      config.Outputs.push_back(ParseOutput(element, i));
    }
  }
  if (const auto* components = Member(section, "components");
      components && components->is_object()) {
    for (const auto& [name, level] : components->items()) {
      if (level.is_string()) config.Components[name] = level.get<std::string>();
    }
  }
  if (const auto* show_all = Member(section, "debug_show_all")) {
    if (auto parsed = configInt("logging.debug_show_all", *show_all)) config.DebugShowAll = *parsed;
  }
  // Set before the lookup, so that an absent or unusable mute_attrs leaves 1 while an explicit 0
  // still replaces it.
  config.MuteAttrs = 1;
  if (const auto* mute = Member(section, "mute_attrs")) {
    if (auto parsed = configInt("logging.mute_attrs", *mute)) config.MuteAttrs = *parsed;
  }
  // The result has at least one output. The list ["stderr", 1] loses both its elements above and
  // so ends up here.
  if (config.Outputs.empty()) {
    Log().Warn("no valid logging outputs configured; stderr enabled", "reason",
               "logging output configuration was empty or invalid", "action",
               "stderr remains active; correct the logging outputs configuration");
    config.Outputs.push_back(logging::OutputConfig{"stderr", {}});
  }
  return config;
}

AgentConfig GetAgentConfig() {
  AgentConfig record;

  struct Interval {
    std::string_view name;
    std::int64_t AgentConfig::*field;
  };
  // Both passes below walk this table, so an interval added here is seeded from the defaults and
  // read from the store alike.
  const Interval intervals[] = {
      {"heartbeat_interval_seconds", &AgentConfig::HeartbeatIntervalSeconds},
      {"plugin_start_timeout_seconds", &AgentConfig::PluginStartTimeoutSeconds},
      {"rpc_default_timeout_seconds", &AgentConfig::RpcDefaultTimeoutSeconds},
  };
  // Kept in a named local because agent_defaults points into it during the loop.
  const nlohmann::json defaults = getDefaults();
  const nlohmann::json* agent_defaults = Member(defaults, "agent");
  for (const Interval& interval : intervals) {
    const std::string key = fmt::format("agent.{}", interval.name);
    if (const auto* value = agent_defaults ? Member(*agent_defaults, interval.name) : nullptr) {
      if (auto parsed = configInt(key, *value)) record.*interval.field = *parsed;
    }
  }

  if (auto dir = Get("agent.plugin_dir"); dir && dir->is_string()) {
    record.PluginDir = dir->get<std::string>();
  }
  // Second pass, over the seeded fields: an rpc_default_timeout_seconds of 2.5 is refused by
  // configInt and the built-in 10 stays.
  for (const Interval& interval : intervals) {
    const std::string key = fmt::format("agent.{}", interval.name);
    if (auto value = Get(key)) {
      if (auto parsed = configInt(key, *value)) record.*interval.field = *parsed;
    }
  }
  if (auto bytes = Get("bus.subscriber_queue_bytes")) {
    if (auto parsed = configInt("bus.subscriber_queue_bytes", *bytes)) {
      record.BusSubscriberQueueBytes = *parsed;
    }
  }
  // Plugins has no seed: plain text instead of a list leaves it empty, and elements that are not
  // text are skipped with the order of the rest kept.
  if (auto plugins = Get("agent.plugins"); plugins && plugins->is_array()) {
    for (const auto& plugin : *plugins) {
      if (plugin.is_string()) record.Plugins.push_back(plugin.get<std::string>());
    }
  }
  if (auto path = Get("agent.config_file_path"); path && path->is_string()) {
    record.ConfigFilePath = path->get<std::string>();
  }
  if (auto section = Get("logging"); section && section->is_object()) {
    record.Logging = parseLoggingConfig(*section);
  }
  return record;
}

}  // namespace belmoric::config::agent
