#include "internal/modules/agent_config/records.h"

#include <array>
#include <utility>

#include "internal/lifecyclepolicy/policy.h"

namespace belmoric::agent_config {

namespace {

using base::gojson::Writer;

constexpr std::string_view kRuntimeRecord = "RuntimeConfig";
constexpr std::string_view kPowerRecord = "PowerEventsConfig";

// The integer members of RuntimeConfig in document order.
std::array<std::pair<std::string_view, std::int64_t RuntimeConfig::*>, 5> RuntimeMembers() {
  return {{{"heartbeat_interval_seconds", &RuntimeConfig::HeartbeatIntervalSeconds},
           {"plugin_start_timeout_seconds", &RuntimeConfig::PluginStartTimeoutSeconds},
           {"rpc_default_timeout_seconds", &RuntimeConfig::RpcDefaultTimeoutSeconds},
           {"manifest_interval_seconds", &RuntimeConfig::ManifestIntervalSeconds},
           {"manifest_connect_jitter_seconds", &RuntimeConfig::ManifestConnectJitterSeconds}}};
}

void DecodePolicy(const Json& section, FieldDecoder& decoder, std::string_view field,
                  PowerEventPolicy& out) {
  if (!decoder.Object(section, kPowerRecord, field, "agent_config.PowerEventPolicy")) return;
  for (const auto& [name, value] : section.items()) {
    const std::string path = FieldPath(field, name);
    if (name == "keep_running_plugins") {
      decoder.Strings(value, "PowerEventPolicy", path, out.KeepRunningPlugins);
    } else if (name == "stop_plugins") {
      decoder.Bool(value, "PowerEventPolicy", path, out.StopPlugins);
    } else if (name == "notify_backend") {
      decoder.Bool(value, "PowerEventPolicy", path, out.NotifyBackend);
    }
  }
}

void DecodeNotify(const Json& section, FieldDecoder& decoder, std::string_view field,
                  NotifyPolicy& out) {
  if (!decoder.Object(section, kPowerRecord, field, "agent_config.NotifyPolicy")) return;
  for (const auto& [name, value] : section.items()) {
    if (name == "notify_backend") {
      decoder.Bool(value, "NotifyPolicy", FieldPath(field, name), out.NotifyBackend);
    }
  }
}

void DecodeScreenOff(const Json& section, FieldDecoder& decoder, std::string_view field,
                     ScreenOffPolicy& out) {
  if (!decoder.Object(section, kPowerRecord, field, "agent_config.ScreenOffPolicy")) return;
  for (const auto& [name, value] : section.items()) {
    if (name == "stop_plugins") {
      decoder.Bool(value, "ScreenOffPolicy", FieldPath(field, name), out.StopPlugins);
    } else if (name == "notify_backend") {
      decoder.Bool(value, "ScreenOffPolicy", FieldPath(field, name), out.NotifyBackend);
    }
  }
}

void WriteList(Writer& writer, const StringList& list) {
  if (!list) {
    writer.Null();
    return;
  }
  writer.BeginArray();
  for (const std::string& item : *list)
    writer.String(item);
  writer.EndArray();
}

void WritePolicy(Writer& writer, std::string_view key, const PowerEventPolicy& policy) {
  writer.Key(key).BeginObject().Key("keep_running_plugins");
  WriteList(writer, policy.KeepRunningPlugins);
  writer.Key("stop_plugins").Bool(policy.StopPlugins);
  writer.Key("notify_backend").Bool(policy.NotifyBackend);
  writer.EndObject();
}

void WriteNotify(Writer& writer, std::string_view key, const NotifyPolicy& policy) {
  writer.Key(key).BeginObject().Key("notify_backend").Bool(policy.NotifyBackend).EndObject();
}

}  // namespace

RuntimeConfig defaultRuntimeConfig() {
  return {.HeartbeatIntervalSeconds = 30,
          .PluginStartTimeoutSeconds = 60,
          .RpcDefaultTimeoutSeconds = 10,
          .ManifestIntervalSeconds = 330,
          .ManifestConnectJitterSeconds = 60};
}

PowerEventsConfig defaultPowerEventsConfig() {
  const PowerEventPolicy stop_and_notify{
      .KeepRunningPlugins = std::vector<std::string>{}, .StopPlugins = true, .NotifyBackend = true};
  return {.Sleep = stop_and_notify,
          .Suspend = stop_and_notify,
          .Hibernate = stop_and_notify,
          .Resume = {.NotifyBackend = true},
          .ScreenOff = {.StopPlugins = false, .NotifyBackend = true},
          .ScreenOn = {.NotifyBackend = true}};
}

std::vector<std::string> knownLifecycleClasses() {
  std::vector<std::string> classes;
  for (const auto& [name, policy] : lifecyclepolicy::Defaults())
    classes.push_back(name);
  return classes;
}

base::Result<> DecodePluginsConfig(const Json& document, PluginsConfig& out) {
  FieldDecoder decoder;
  if (decoder.Top(document, "agent_config.PluginsConfig")) {
    for (const auto& [name, value] : document.items()) {
      if (name == "autostart") decoder.Strings(value, "PluginsConfig", name, out.Autostart);
    }
  }
  return decoder.Result();
}

base::Result<> DecodeRuntimeConfig(const Json& document, RuntimeConfig& out) {
  FieldDecoder decoder;
  if (decoder.Top(document, "agent_config.RuntimeConfig")) {
    for (const auto& [name, value] : document.items()) {
      for (const auto& [member, field] : RuntimeMembers()) {
        if (name == member) decoder.Int(value, kRuntimeRecord, name, out.*field);
      }
    }
  }
  return decoder.Result();
}

base::Result<> DecodePowerEventsConfig(const Json& document, PowerEventsConfig& out) {
  FieldDecoder decoder;
  if (decoder.Top(document, "agent_config.PowerEventsConfig")) {
    for (const auto& [name, value] : document.items()) {
      if (name == "sleep") DecodePolicy(value, decoder, name, out.Sleep);
      if (name == "suspend") DecodePolicy(value, decoder, name, out.Suspend);
      if (name == "hibernate") DecodePolicy(value, decoder, name, out.Hibernate);
      if (name == "resume") DecodeNotify(value, decoder, name, out.Resume);
      if (name == "screen_off") DecodeScreenOff(value, decoder, name, out.ScreenOff);
      if (name == "screen_on") DecodeNotify(value, decoder, name, out.ScreenOn);
    }
  }
  return decoder.Result();
}

base::Result<> DecodeLifecycleConfig(const Json& document, LifecycleConfig& out) {
  FieldDecoder decoder;
  if (decoder.Top(document, "agent_config.LifecycleConfig")) {
    for (const auto& [class_name, section] : document.items()) {
      // A class named twice is read again from scratch, as the Go decoder does for map values.
      ClassPolicyConfig policy;
      if (decoder.Object(section, "", "", "agent_config.ClassPolicyConfig")) {
        for (const auto& [name, value] : section.items()) {
          if (name == "deferral_cap_seconds") {
            decoder.Int(value, "ClassPolicyConfig", name, policy.DeferralCapSeconds);
          } else if (name == "stop_grace_seconds") {
            decoder.Int(value, "ClassPolicyConfig", name, policy.StopGraceSeconds);
          }
        }
      }
      out[class_name] = policy;
    }
  }
  return decoder.Result();
}

base::Result<std::string> EncodePluginsConfig(const PluginsConfig& config) {
  Writer writer;
  writer.BeginObject().Key("autostart");
  WriteList(writer, config.Autostart);
  writer.EndObject();
  return std::move(writer).Finish();
}

base::Result<std::string> EncodeRuntimeConfig(const RuntimeConfig& config) {
  Writer writer;
  writer.BeginObject();
  for (const auto& [member, field] : RuntimeMembers())
    writer.Key(member).Int(config.*field);
  writer.EndObject();
  return std::move(writer).Finish();
}

base::Result<std::string> EncodePowerEventsConfig(const PowerEventsConfig& config) {
  Writer writer;
  writer.BeginObject();
  WritePolicy(writer, "sleep", config.Sleep);
  WritePolicy(writer, "suspend", config.Suspend);
  WritePolicy(writer, "hibernate", config.Hibernate);
  WriteNotify(writer, "resume", config.Resume);
  writer.Key("screen_off")
      .BeginObject()
      .Key("stop_plugins")
      .Bool(config.ScreenOff.StopPlugins)
      .Key("notify_backend")
      .Bool(config.ScreenOff.NotifyBackend)
      .EndObject();
  WriteNotify(writer, "screen_on", config.ScreenOn);
  writer.EndObject();
  return std::move(writer).Finish();
}

base::Result<std::string> EncodeLifecycleConfig(const LifecycleConfig& config) {
  Writer writer;
  writer.BeginObject();
  for (const auto& [class_name, policy] : config) {
    writer.Key(class_name)
        .BeginObject()
        .Key("deferral_cap_seconds")
        .Int(policy.DeferralCapSeconds)
        .Key("stop_grace_seconds")
        .Int(policy.StopGraceSeconds)
        .EndObject();
  }
  writer.EndObject();
  return std::move(writer).Finish();
}

}  // namespace belmoric::agent_config
