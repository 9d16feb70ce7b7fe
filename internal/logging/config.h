#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace belmoric::logging {

// One output of the logging chain: its kind ("stderr", "stdout", "file", ...) and its own
// settings ("path", "max_size", ...), kept as the dynamic values the settings gave.
struct OutputConfig {
  std::string Type;
  std::map<std::string, nlohmann::json> Config;
};

// The logging settings record.
struct Config {
  std::string Level;
  std::string Format;
  bool AddSource = false;
  std::int64_t MuteAttrs = 0;
  std::int64_t DebugShowAll = 0;
  bool EnableForwarding = false;
  std::vector<OutputConfig> Outputs;
  std::map<std::string, std::string> Components;
  std::int64_t ShowHiddenAttrs = 0;
  std::optional<std::map<std::string, std::string>> Plugins;
};

// The settings used when the agent settings hold no logging section: text lines on standard
// error at INFO, no source positions, no component entries, everything else zero or off.
Config DefaultConfig();

}  // namespace belmoric::logging
