/*
 * Converts the agent's configuration documents between parsed JSON and typed records, and supplies
 * built-in values for two of them. Each decoder walks the members in document order and hands
 * values to a MemberReader, which collects mismatches until Finish returns the outcome. Decoders
 * write over the record they are given, so the caller's starting values decide what a missing
 * member means. Encoders write members in a fixed order, whatever order the input had.
 */
#include "internal/modules/agent_config/records.h"

#include <array>
#include <utility>

#include "internal/lifecyclepolicy/policy.h"

namespace belmoric::agent_config {

namespace {

using base::gojson::MemberReader;
using base::gojson::Writer;

// The integer members of RuntimeConfig in document order.
std::array<std::pair<std::string_view, std::int64_t RuntimeConfig::*>, 5> RuntimeMembers() {
  // Decoder and encoder both use this table, so a name and its field are paired in one place. The
  // array size must grow with the list; a size larger than the list would leave entries with an
  // empty name and a null member pointer.
  return {{{"heartbeat_interval_seconds", &RuntimeConfig::HeartbeatIntervalSeconds},
           {"plugin_start_timeout_seconds", &RuntimeConfig::PluginStartTimeoutSeconds},
           {"rpc_default_timeout_seconds", &RuntimeConfig::RpcDefaultTimeoutSeconds},
           {"manifest_interval_seconds", &RuntimeConfig::ManifestIntervalSeconds},
           {"manifest_connect_jitter_seconds", &RuntimeConfig::ManifestConnectJitterSeconds}}};
}

// Reads one section over `out` without clearing it first. If a section occurs twice, the second is
// layered on the first: {"stop_plugins": false} followed by {"notify_backend": false} leaves both
// false.
void DecodePolicy(const Json& section, MemberReader& events, std::string_view member,
                  PowerEventPolicy& out) {
  if (!events.Object(section, member, "agent_config.PowerEventPolicy")) return;
  // The nested reader is built from `events` because Finish is called only on the outermost
  // reader, so a mismatch inside the section has to surface through that one.
  MemberReader policy(events, "PowerEventPolicy", member);
  for (const auto& [name, value] : section.items()) {
    if (name == "keep_running_plugins") {
      policy.Strings(value, name, out.KeepRunningPlugins);
    } else if (name == "stop_plugins") {
      policy.Bool(value, name, out.StopPlugins);
    } else if (name == "notify_backend") {
      policy.Bool(value, name, out.NotifyBackend);
    }
  }
}

// A section that is null or not an object returns early and leaves `out` as the caller set it.
void DecodeNotify(const Json& section, MemberReader& events, std::string_view member,
                  NotifyPolicy& out) {
  if (!events.Object(section, member, "agent_config.NotifyPolicy")) return;
  MemberReader policy(events, "NotifyPolicy", member);
  for (const auto& [name, value] : section.items()) {
    if (name == "notify_backend") policy.Bool(value, name, out.NotifyBackend);
  }
}

void DecodeScreenOff(const Json& section, MemberReader& events, std::string_view member,
                     ScreenOffPolicy& out) {
  if (!events.Object(section, member, "agent_config.ScreenOffPolicy")) return;
  MemberReader policy(events, "ScreenOffPolicy", member);
  for (const auto& [name, value] : section.items()) {
    if (name == "stop_plugins") {
      policy.Bool(value, name, out.StopPlugins);
    } else if (name == "notify_backend") {
      policy.Bool(value, name, out.NotifyBackend);
    }
  }
}

// Keeps an unset list apart from an empty one: the first is written as null, the second as [].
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

// RuntimeHandler::GetActual passes these as fallbacks when it reads settings. They play no part in
// decoding through ReadRecord, which starts from zeros.
RuntimeConfig defaultRuntimeConfig() {
  return {.HeartbeatIntervalSeconds = 30,
          .PluginStartTimeoutSeconds = 60,
          .RpcDefaultTimeoutSeconds = 10,
          .ManifestIntervalSeconds = 330,
          .ManifestConnectJitterSeconds = 60};
}

// The list is set but empty, not unset. The two compare unequal and encode differently, [] against
// null.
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

// Nothing is sorted here; the order is the one in which lifecyclepolicy::Defaults() iterates.
std::vector<std::string> knownLifecycleClasses() {
  std::vector<std::string> classes;
  for (const auto& [name, policy] : lifecyclepolicy::Defaults())
    classes.push_back(name);
  return classes;
}

base::Result<> DecodePluginsConfig(const Json& document, PluginsConfig& out) {
  MemberReader reader("PluginsConfig");
  if (reader.Top(document, "agent_config.PluginsConfig")) {
    for (const auto& [name, value] : document.items()) {
      if (name == "autostart") reader.Strings(value, name, out.Autostart);
    }
  }
  // Finish runs even when Top refused the document, because it is what carries that error to the
  // caller.
  return reader.Finish();
}

base::Result<> DecodeRuntimeConfig(const Json& document, RuntimeConfig& out) {
  MemberReader reader("RuntimeConfig");
  if (reader.Top(document, "agent_config.RuntimeConfig")) {
    for (const auto& [name, value] : document.items()) {
      // The table's names are distinct, so a document member matches at most one entry. An unknown
      // member matches none and is passed over without an error.
      for (const auto& [member, field] : RuntimeMembers()) {
        if (name == member) reader.Int(value, name, out.*field);
      }
    }
  }
  return reader.Finish();
}

base::Result<> DecodePowerEventsConfig(const Json& document, PowerEventsConfig& out) {
  MemberReader reader("PowerEventsConfig");
  if (reader.Top(document, "agent_config.PowerEventsConfig")) {
    for (const auto& [name, value] : document.items()) {
      // The names exclude each other, so at most one branch runs per member. Each section gets the
      // document's own member name as its place in mismatch texts.
      if (name == "sleep") DecodePolicy(value, reader, name, out.Sleep);
      if (name == "suspend") DecodePolicy(value, reader, name, out.Suspend);
      if (name == "hibernate") DecodePolicy(value, reader, name, out.Hibernate);
      if (name == "resume") DecodeNotify(value, reader, name, out.Resume);
      if (name == "screen_off") DecodeScreenOff(value, reader, name, out.ScreenOff);
      if (name == "screen_on") DecodeNotify(value, reader, name, out.ScreenOn);
    }
  }
  return reader.Finish();
}

base::Result<> DecodeLifecycleConfig(const Json& document, LifecycleConfig& out) {
  // The values of a map: their texts name no field.
  MemberReader classes("");
  if (classes.Top(document, "agent_config.LifecycleConfig")) {
    for (const auto& [class_name, section] : document.items()) {
      // A class named twice is read again from scratch, as the Go decoder does for map values.
      ClassPolicyConfig policy;
      // A null or mismatched section skips the field loop, but its class still gets an entry, with
      // both values 0.
      if (classes.Object(section, class_name, "agent_config.ClassPolicyConfig")) {
        MemberReader fields(classes, "ClassPolicyConfig", "");
        for (const auto& [name, value] : section.items()) {
          if (name == "deferral_cap_seconds") {
            fields.Int(value, name, policy.DeferralCapSeconds);
          } else if (name == "stop_grace_seconds") {
            fields.Int(value, name, policy.StopGraceSeconds);
          }
        }
      }
      // Assignment replaces any earlier entry whole. If a class appears first with a cap of 10 and
      // again with only a grace of 5, the result is cap 0 and grace 5.
      out[class_name] = policy;
    }
  }
  return classes.Finish();
}

base::Result<std::string> EncodePluginsConfig(const PluginsConfig& config) {
  Writer writer;
  writer.BeginObject().Key("autostart");
  WriteList(writer, config.Autostart);
  writer.EndObject();
  // Finish is called on the writer as an rvalue, so the writer must not be used afterwards.
  return std::move(writer).Finish();
}

base::Result<std::string> EncodeRuntimeConfig(const RuntimeConfig& config) {
  Writer writer;
  writer.BeginObject();
  // Table order is output order: the built-in record starts with heartbeat_interval_seconds 30 and
  // ends with manifest_connect_jitter_seconds 60.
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
  // Written out in place because this is the one section with stop_plugins but no plugin list,
  // which neither helper produces.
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
  // Every entry of the map is written, in byte order of the class names, with no check against the
  // known classes.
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
