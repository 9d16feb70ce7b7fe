/*
 * Sends start, stop and query requests to the plugin runtime over the message bus and builds on
 * them a version start that can roll back. Each request goes through AskRuntime with a timeout
 * chosen for its kind. The yes-or-no queries turn a failed request into "no", while stopping and
 * starting pass the error on. The rollback also works on the active version pointer on disk, which
 * it tries to restore before it asks for the previous version.
 */
#include "internal/modules/plugin_manager/plugin_control.h"

#include "internal/base/file_path.h"
#include "internal/core/exchanges.h"
#include "internal/modules/plugin_manager/autostart_sequence.h"
#include "internal/modules/plugin_manager/restart_blocker.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {

namespace {

core::RpcReply AskRuntime(core::MessageBus& bus, const std::string& method,
                          const core::Metadata& metadata, const std::string& payload,
                          std::chrono::nanoseconds timeout) {
  return bus.Request(std::string(core::kPluginControlExchange), method, std::string(kRequestSource),
                     metadata, payload, timeout);
}

base::Result<> StartVersion(core::MessageBus& bus, const std::string& plugin,
                            const std::string& version, bool fallback) {
  // The plugin's name travels as the payload, while version and fallback go as metadata, which is
  // why the flag is sent as text.
  core::RpcReply reply =
      AskRuntime(bus, "start", {{"version", version}, {"fallback", fallback ? "true" : "false"}},
                 plugin, kStartRequestTimeout);
  if (!reply.ok()) return base::Fail(*reply.error);
  return {};
}

}  // namespace

// An empty result covers both a failed request and a plugin with no instance; stopPlugin needs to
// tell these apart, so it makes the request itself.
std::string runningInstanceID(core::MessageBus& bus, const std::string& name) {
  core::RpcReply reply = AskRuntime(bus, "get_plugin_instance_id", {}, name, kRuntimeQueryTimeout);
  return reply.ok() ? reply.payload : "";
}

bool isPluginRunning(core::MessageBus* bus, const std::string& name) {
  return bus != nullptr && !runningInstanceID(*bus, name).empty();
}

// Stopping takes two requests because the runtime is told to stop an instance ID, not a plugin
// name. A plugin with no instance is therefore an error here, not a success.
base::Result<> stopPlugin(core::MessageBus& bus, const std::string& name,
                          const logging::Logger& logger) {
  core::RpcReply instance =
      AskRuntime(bus, "get_plugin_instance_id", {}, name, kRuntimeQueryTimeout);
  if (!instance.ok()) return base::Fail(base::Wrap(*instance.error, "failed to get instance ID"));
  if (instance.payload.empty()) return base::Fail(base::Error("got empty instance ID"));
  logger.Info("stopping plugin", "plugin", name, "instance_id", instance.payload);
  core::RpcReply stopped = AskRuntime(bus, "stop", {}, instance.payload, kStopRequestTimeout);
  if (!stopped.ok()) return base::Fail(base::Wrap(*stopped.error, "failed to stop plugin"));
  return {};
}

bool isRestartScheduled(core::MessageBus* bus, const std::string& name) {
  if (bus == nullptr) return false;
  core::RpcReply reply = AskRuntime(*bus, "is_restart_scheduled", {}, name, kRuntimeQueryTimeout);
  // Only the exact text "true" counts; a failed request or another payload means no restart is
  // scheduled.
  return reply.ok() && reply.payload == "true";
}

base::Result<> startVersionWithRollback(core::MessageBus& bus, const std::string& plugin_dir,
                                        const std::string& plugin, const std::string& target,
                                        const std::string& previous, const logging::Logger& logger,
                                        const std::function<void(const base::Error&)>& unrestored) {
  const std::string dir = base::PathJoin(plugin_dir, plugin);
  // Dropped unused when the target starts.
  auto way_back = shared::StageVersionPointer(dir, shared::kActiveVersionFile, previous);
  auto started = StartVersion(bus, plugin, target, false);
  if (started) return {};
  logger.Error("new version failed to start, rolling back", "plugin", plugin, "version", target,
               "error", started.error());
  // Staged or not, the pointer is put back if it can be; a staging that failed before the start
  // may find room now.
  base::Result<> restored = way_back ? way_back->Commit() : base::Fail(way_back.error());
  if (!restored && !way_back) {
    restored = shared::WriteVersionPointer(dir, shared::kActiveVersionFile, previous);
  }
  if (!restored) {
    logger.Error("failed to restore active version pointer during rollback", "plugin", plugin,
                 "error", restored.error());
    // The callback is optional, and it is called only when the pointer could not be restored by
    // either route.
    if (unrestored) unrestored(restored.error());
  }
  // The previous version is started even if the pointer was not restored, since the request names
  // the version itself. A failure here is only logged: the caller gets the target's start error
  // whether or not the old version came back.
  if (auto fallback = StartVersion(bus, plugin, previous, true); !fallback) {
    logger.Error("failed to restart old version during rollback", "plugin", plugin, "error",
                 fallback.error());
  }
  return base::Fail(base::Wrap(started.error(), "start failed, rolled back"));
}

}  // namespace belmoric::plugin_manager
