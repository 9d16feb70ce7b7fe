#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/gojson.h"
#include "internal/modules/agent_config/json_document.h"

// The documents of the agent's four configuration types, their built-in values, and how each is
// read from a parsed document and written back as JSON in member order.
namespace belmoric::agent_config {

// An absent list is written as null.
using StringList = std::optional<std::vector<std::string>>;

struct PluginsConfig {
  StringList Autostart;
};

struct RuntimeConfig {
  std::int64_t HeartbeatIntervalSeconds = 0;
  std::int64_t PluginStartTimeoutSeconds = 0;
  std::int64_t RpcDefaultTimeoutSeconds = 0;
  std::int64_t ManifestIntervalSeconds = 0;
  std::int64_t ManifestConnectJitterSeconds = 0;

  bool operator==(const RuntimeConfig&) const = default;
};

struct PowerEventPolicy {
  StringList KeepRunningPlugins;
  bool StopPlugins = false;
  bool NotifyBackend = false;

  bool operator==(const PowerEventPolicy&) const = default;
};

struct NotifyPolicy {
  bool NotifyBackend = false;

  bool operator==(const NotifyPolicy&) const = default;
};

struct ScreenOffPolicy {
  bool StopPlugins = false;
  bool NotifyBackend = false;

  bool operator==(const ScreenOffPolicy&) const = default;
};

struct PowerEventsConfig {
  PowerEventPolicy Sleep;
  PowerEventPolicy Suspend;
  PowerEventPolicy Hibernate;
  NotifyPolicy Resume;
  ScreenOffPolicy ScreenOff;
  NotifyPolicy ScreenOn;

  bool operator==(const PowerEventsConfig&) const = default;
};

struct ClassPolicyConfig {
  std::int64_t DeferralCapSeconds = 0;
  std::int64_t StopGraceSeconds = 0;

  bool operator==(const ClassPolicyConfig&) const = default;
};

// Workload class to its policy, in byte order of the names.
using LifecycleConfig = std::map<std::string, ClassPolicyConfig>;

RuntimeConfig defaultRuntimeConfig();
PowerEventsConfig defaultPowerEventsConfig();
// The classes of the lifecycle policy table, in byte order.
std::vector<std::string> knownLifecycleClasses();

// Reads a document over `out`: members the document lacks (or gives as null) keep what `out`
// holds. Fails with the first kind mismatch, after reading everything else.
base::Result<> DecodePluginsConfig(const Json& document, PluginsConfig& out);
base::Result<> DecodeRuntimeConfig(const Json& document, RuntimeConfig& out);
base::Result<> DecodePowerEventsConfig(const Json& document, PowerEventsConfig& out);
base::Result<> DecodeLifecycleConfig(const Json& document, LifecycleConfig& out);

// Parses `text` and reads it over `out` with `decode`; either failure wrapped in `context`.
template <class Record>
base::Result<> ReadDocument(std::string_view text,
                            base::Result<> (*decode)(const Json& document, Record& out),
                            std::string_view context, Record& out) {
  auto parsed = base::gojson::DecodeNumberLiterals(text);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), context));
  if (auto decoded = decode(*parsed, out); !decoded) {
    return base::Fail(base::Wrap(decoded.error(), context));
  }
  return {};
}

// ReadDocument over an empty record.
template <class Record>
base::Result<Record> ReadRecord(std::string_view text,
                                base::Result<> (*decode)(const Json& document, Record& out),
                                std::string_view context) {
  Record record{};
  if (auto read = ReadDocument(text, decode, context, record); !read) {
    return base::Fail(read.error());
  }
  return record;
}

base::Result<std::string> EncodePluginsConfig(const PluginsConfig& config);
base::Result<std::string> EncodeRuntimeConfig(const RuntimeConfig& config);
base::Result<std::string> EncodePowerEventsConfig(const PowerEventsConfig& config);
base::Result<std::string> EncodeLifecycleConfig(const LifecycleConfig& config);

}  // namespace belmoric::agent_config
