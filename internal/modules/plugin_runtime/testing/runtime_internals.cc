#include "internal/modules/plugin_runtime/testing/runtime_internals.h"

namespace belmoric::plugin_runtime::testing {

base::Result<std::string> RuntimeInternals::StartPlugin(const std::string& name) const {
  return StartPlugin(name, runtime_.settings_.defaultRestartPolicy(),
                     runtime_.settings_.defaultRestartDelaySecs());
}

base::Result<std::string> RuntimeInternals::StartPlugin(const std::string& name,
                                                        const std::string& policy,
                                                        std::int64_t delay_seconds) const {
  return runtime_.starts_.start(name, {}, [&](const base::Signal& cancelled) {
    return runtime_.launcher_.startPlugin(name, policy, delay_seconds, cancelled);
  });
}

base::Result<std::string> RuntimeInternals::StartVersion(const std::string& name,
                                                         const std::string& version, bool fallback,
                                                         const core::Metadata& metadata) const {
  const PluginStarts::Ask ask{.version = version, .join = true, .sequence = nullptr};
  return runtime_.starts_.start(name, ask, [&](const base::Signal& cancelled) {
    return runtime_.launcher_.startPluginWithVersion(name, version, fallback, metadata, cancelled);
  });
}

void RuntimeInternals::StopInParallel(const std::set<std::string>& names) const {
  const auto held = runtime_.starts_.holdForStop({names.begin(), names.end()});
  runtime_.parallel_.stopPluginsParallel({held.names().begin(), held.names().end()});
}

}  // namespace belmoric::plugin_runtime::testing
