#include "internal/modules/plugin_runtime/output/plugin_log_line.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <source_location>
#include <utility>

#include "internal/base/format_v.h"
#include "internal/base/go_strings.h"
#include "internal/base/gojson.h"
#include "internal/logging/hidden_attributes.h"
#include "internal/logging/library_logs/library_logs.h"

namespace belmoric::plugin_runtime {
namespace {

// The %v text of a value recurses once per level; the decoder admits 10000 levels, which is more
// stack than a reader task should spend on one attribute. No real log member nests this deep.
constexpr std::size_t kMaxFormattedNesting = 1000;
constexpr std::string_view kTooDeep = "[nested deeper than 1000 levels]";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Whether `value` has more than `limit` levels of arrays and objects, found without recursion.
bool NestsDeeperThan(const nlohmann::json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&value, 1}};
  while (!pending.empty()) {
    auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *node)
      pending.emplace_back(&child, depth + 1);
  }
  return false;
}

logging::Value AttributeValue(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (NestsDeeperThan(value, kMaxFormattedNesting)) return kTooDeep;
  return base::FormatV(value);
}

const std::string* TextMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// `component` is `root` or a name below it ("<root>:..."), in any case.
bool UnderRoot(std::string_view component, std::string_view root) {
  if (component.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(component[i])) != root[i]) return false;
  }
  return component.size() == root.size() || component[root.size()] == ':';
}

// The components under which the agent logs its own records, which no plugin's line may claim:
// "agent-core" and those of the libraries whose lines the agent logs, and the names below them.
bool InAgentNamespace(std::string_view component) {
  for (std::string_view root :
       {std::string_view("agent-core"), logging::kGrpcComponent, logging::kProtobufComponent}) {
    if (UnderRoot(component, root)) return true;
  }
  return false;
}

// The key under which a member of the line goes into the record: its own, "claimed_" before it
// for a claim on a source that the record names otherwise, or none where the record already says
// what the member does.
std::optional<std::string> MemberKey(const std::string& key, const nlohmann::json& value,
                                     std::string_view plugin_name, std::string_view plugin_id) {
  const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
  if (key == "component" || key == "module") {
    if (text && InAgentNamespace(*text)) return "claimed_" + key;
    if (key == "component") return std::nullopt;
    return key;
  }
  if (key == "plugin_id" || key == "plugin_name") {
    if (text && *text == (key == "plugin_id" ? plugin_id : plugin_name)) return std::nullopt;
    return "claimed_" + key;
  }
  // When and where the record was made is the agent's to say, in the members a JSON log line of
  // the agent's begins with.
  if (key == "time" || key == "source") return "claimed_" + key;
  return key;
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(),
                                      [](unsigned char c) { return std::isdigit(c) != 0; });
}

// "goroutine N [" at the start of the line.
bool IsGoroutineHeader(std::string_view line) {
  constexpr std::string_view kWord = "goroutine ";
  if (!StartsWith(line, kWord)) return false;
  std::string_view rest = line.substr(kWord.size());
  std::size_t blank = rest.find(' ');
  if (blank == std::string_view::npos || !IsDigits(rest.substr(0, blank))) return false;
  return rest.substr(blank + 1, 1) == "[";
}

}  // namespace

logging::Level pluginLogLevel(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace" || lower == "debug-4") return logging::kLevelTrace;
  if (lower == "debug") return logging::kLevelDebug;
  if (lower == "warn" || lower == "warning") return logging::kLevelWarn;
  if (lower == "error") return logging::kLevelError;
  return logging::kLevelInfo;
}

bool isJSONLogLine(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  if (!StartsWith(trimmed, "{")) return false;
  return base::gojson::Decode(trimmed).has_value();
}

bool looksLikeCrashDump(std::string_view line) {
  constexpr std::string_view kPrefixes[] = {
      "\t", "panic:", "fatal error:", "runtime.", "created by ", "[signal "};
  for (std::string_view prefix : kPrefixes) {
    if (StartsWith(line, prefix)) return true;
  }
  return line.find("SIGQUIT: quit") != std::string_view::npos || IsGoroutineHeader(line);
}

PluginLogRecord parsePluginLogLine(std::string_view line, std::string_view plugin_name,
                                   std::string_view plugin_id) {
  auto decoded = base::gojson::Decode(line);
  if (!decoded || !decoded->is_object()) {
    return {logging::kLevelTrace,
            "plugin log (non-JSON)",
            {{"component", std::string(plugin_name)},
             {"plugin_id", std::string(plugin_id)},
             {"plugin_name", std::string(plugin_name)},
             {"message", std::string(line)}}};
  }
  const nlohmann::json& object = *decoded;

  PluginLogRecord record;
  const std::string* level = TextMember(object, "level");
  record.level = pluginLogLevel(level ? *level : "info");

  if (const std::string* msg = TextMember(object, "msg")) {
    record.message = *msg;
  } else if (const std::string* message = TextMember(object, "message")) {
    record.message = *message;
  } else {
    record.message = "plugin log";
  }

  // Who wrote the record is the agent's to say: the instance's own name and identity always, and
  // a component of the plugin's choosing only outside the agent's namespace. What the line claims
  // instead stays in the record under a key of its own, so that the first attribute of each key
  // (where a text line writes a repeated key) and the component the level filter reads are the
  // agent's.
  const std::string* component = TextMember(object, "component");
  const bool own_component = component && !component->empty() && !InAgentNamespace(*component);
  record.attrs.push_back({"component", own_component ? *component : std::string(plugin_name)});
  record.attrs.push_back({"plugin_id", std::string(plugin_id)});
  record.attrs.push_back({"plugin_name", std::string(plugin_name)});

  for (const auto& [key, value] : object.items()) {
    if (key == "level" || key == "msg" || key == "message") continue;
    if (!logging::RetainForwardedPluginAttribute(key, record.level)) continue;
    if (auto target = MemberKey(key, value, plugin_name, plugin_id)) {
      record.attrs.push_back({std::move(*target), AttributeValue(value)});
    }
  }
  return record;
}

void logPluginRecord(const logging::Logger& logger, PluginLogRecord record) {
  if (!logger.Enabled(record.level)) return;
  (void)logger.handler()->Handle(logging::Record{std::chrono::system_clock::now(), record.level,
                                                 std::move(record.message), std::move(record.attrs),
                                                 std::source_location::current()});
}

}  // namespace belmoric::plugin_runtime
