/*
 * Builds the lowest layer of settings and loads it into a new store. The common tree is made first
 * and then handed to the platform step, which can overwrite or add entries, so that step has the
 * last word. The finished tree is walked recursively and each leaf goes into the store under its
 * dotted key.
 */
#include "internal/config/defaults.h"

namespace belmoric::config {
namespace {

// An absent `stop_plugins` leaves the key out, which differs from false:
// "power_events.screen_off.stop_plugins" reads as false, while the same key under "resume" finds
// no value. The empty list is a leaf of its own, so its key exists although it names no plugin.
Value PowerEvent(bool keep_running_list, std::optional<bool> stop_plugins) {
  Value event = Value::object();
  if (keep_running_list) event["keep_running_plugins"] = Value::array();
  if (stop_plugins) event["stop_plugins"] = *stop_plugins;
  event["notify_backend"] = true;
  return event;
}

}  // namespace

std::vector<std::string> FallbackAutostartPlugins() {
  return {"database", "api-gateway", "auditor", "monitoring"};
}

Value getCommonDefaults() {
  Value tree = Value::object();
  tree["agent"] = {
      {"plugin_dir", "./plugins"},
      {"heartbeat_interval_seconds", 30},
      {"plugin_start_timeout_seconds", 60},
      {"rpc_default_timeout_seconds", 10},
      {"plugins", FallbackAutostartPlugins()},
  };
  tree["database"] = Value::object();
  tree["logging"] = {
      {"level", "info"},
      {"format", "text"},
      {"add_source", false},
      {"outputs", Value::array({Value{{"config", Value::object()}}})},
      {"components", Value::object()},
  };
  tree["power_events"] = {
      {"sleep", PowerEvent(true, true)},        {"suspend", PowerEvent(true, true)},
      {"hibernate", PowerEvent(true, true)},    {"resume", PowerEvent(false, std::nullopt)},
      {"screen_off", PowerEvent(false, false)}, {"screen_on", PowerEvent(false, std::nullopt)},
  };
  return tree;
}

Value getDefaults() {
  return getOSDefaults(getCommonDefaults());
}

std::string getDefaultConfigPath() {
  const Value tree = getDefaults();
  auto agent = tree.find("agent");
  if (agent != tree.end() && agent->is_object()) {
    auto path = agent->find("config_file_path");
    if (path != agent->end() && path->is_string()) return path->get<std::string>();
  }
  return "belmoric.conf";
}

void setStoreDefaults(KeyStore& store, std::string_view prefix, const Value& tree) {
  for (const auto& [name, value] : tree.items()) {
    // The top-level call passes "", which must not produce a leading dot: "agent" comes first,
    // then "agent.plugin_dir" one level down.
    std::string key = prefix.empty() ? name : std::string(prefix) + "." + name;
    if (value.is_object()) {
      setStoreDefaults(store, key, value);
    } else {
      store.Put(Layer::kDefaults, key, value);
    }
  }
}

KeyStore newKeyStore() {
  KeyStore store;
  setStoreDefaults(store, "", getDefaults());
  return store;
}

}  // namespace belmoric::config
