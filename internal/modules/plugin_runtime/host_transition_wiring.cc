#include <memory>
#include <mutex>
#include <string>

#include "internal/modules/plugin_runtime/hosttransition/runtime_host_transition_lifecycle.h"
#include "internal/modules/plugin_runtime/plugin_runtime.h"

namespace belmoric::plugin_runtime {

// Lives inside the runtime's own host-transition requests, so the raw pointer never dangles.
class PluginRuntime::HostTransitionAdapter final : public hostTransitionRuntime {
 public:
  explicit HostTransitionAdapter(PluginRuntime* runtime) : runtime_(runtime) {}

  Table PluginTable() override {
    InstanceTable::View view = runtime_->table_.view();
    Table table{.start_order = std::move(view.start_order), .instances = {}};
    for (const auto& inst : view.instances)
      table.instances.push_back({inst->InstanceID, inst->PluginName});
    return table;
  }

  StopResult StopInstance(const std::string& instance_id) override {
    auto stopped = runtime_->stopInstance(instance_id, "suspend");
    return {.forced = stopped.forced, .error = std::move(stopped.error)};
  }

  base::Result<> StartPlugin(const std::string& name) override {
    auto started = runtime_->startPlugin(name, runtime_->settings_.defaultRestartPolicy(),
                                         runtime_->settings_.defaultRestartDelaySecs());
    if (!started) return base::Fail(started.error());
    return {};
  }

 private:
  PluginRuntime* const runtime_;
};

std::shared_ptr<hostTransitionRequests> PluginRuntime::makeHostTransitionRequests() {
  auto lifecycle = std::make_shared<runtimeHostTransitionLifecycle>(
      std::make_shared<HostTransitionAdapter>(this));
  return std::make_shared<hostTransitionRequests>(
      [this](std::string_view key, const std::string& fallback) {
        return settings_.fetchConfigValue(key, fallback);
      },
      std::move(lifecycle), env_.logger, env_.options.wall_now, OsReceiptFileSystem());
}

}  // namespace belmoric::plugin_runtime
