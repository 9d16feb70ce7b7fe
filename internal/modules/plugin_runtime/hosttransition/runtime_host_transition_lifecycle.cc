/*
 * Turns the plugin runtime's table of instances and its start and stop calls into the view that a
 * host transition needs: an ordered list of plugins, and one result for each plugin stopped or
 * started. Stop may cover several instances and reduces their outcomes to the worst one, while
 * Start consults Snapshot first so that a running plugin is left alone. Timeouts are reported as
 * the transition's own error, which lets callers recognise them in the chain. Holding and
 * releasing restarts passes straight to the runtime.
 */
#include "internal/modules/plugin_runtime/hosttransition/runtime_host_transition_lifecycle.h"

#include <algorithm>
#include <set>

#include "internal/modules/plugin_runtime/hosttransition/host_transition_errors.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {
namespace {

// How bad one instance's stop went, worst last.
enum class StopSeverity { kStopped, kTimedOut, kFailed };

struct StopVerdict {
  StopSeverity severity = StopSeverity::kStopped;
  // Empty exactly when the severity is kStopped, which lets Stop decide on this field alone.
  std::optional<base::Error> error;
};

// A forced stop counts as timed out even when it also carries an error, whose text is then kept in
// the message. An error without force is the worse outcome, kFailed.
StopVerdict judge(const hostTransitionRuntime::StopResult& result) {
  if (!result.forced) {
    return {result.error ? StopSeverity::kFailed : StopSeverity::kStopped, result.error};
  }
  const std::string text =
      result.error
          ? fmt::format("{}: graceful plugin stop failed after its deadline: {}",
                        ErrHostTransitionOperationTimedOut.Message(), result.error->Message())
          : fmt::format("{}: graceful plugin stop deadline missed",
                        ErrHostTransitionOperationTimedOut.Message());
  return {StopSeverity::kTimedOut, base::WrapWithMessage(ErrHostTransitionOperationTimedOut, text)};
}

}  // namespace

runtimeHostTransitionLifecycle::runtimeHostTransitionLifecycle(
    std::shared_ptr<hostTransitionRuntime> runtime)
    : runtime(std::move(runtime)) {}

std::vector<hostTransitionPlugin> runtimeHostTransitionLifecycle::Snapshot() {
  const hostTransitionRuntime::Table table = runtime->PluginTable();
  std::set<std::string> running;
  for (const auto& instance : table.instances)
    running.insert(instance.plugin_name);
  std::vector<hostTransitionPlugin> plugins;
  std::set<std::string> listed;
  for (const auto& name : table.start_order) {
    // The first mention of a name fixes its place. With start order b, a, b and instances of a and
    // c running, the result is b stopped, a running, then c running from the loop below.
    if (listed.insert(name).second) plugins.push_back({name, running.contains(name)});
  }
  // std::set iterates in ascending order.
  for (const auto& name : running) {
    if (!listed.contains(name)) plugins.push_back({name, true});
  }
  return plugins;
}

base::Result<> runtimeHostTransitionLifecycle::Stop(const std::string& name) {
  // A start of the plugin in progress would bring it up behind the stop.
  const hostTransitionRuntime::StartsHeld held = runtime->HoldStartsForStop(name);
  std::vector<std::string> ids;
  for (const auto& instance : runtime->PluginTable().instances) {
    if (std::ranges::find(held.names, instance.plugin_name) != held.names.end()) {
      ids.push_back(instance.id);
    }
  }
  // With no instance to stop there is nothing to confirm, so this is an error and not a success.
  if (ids.empty()) return base::Fail(ErrHostTransitionPluginStopUnconfirmed);
  StopVerdict worst;
  for (const auto& id : ids) {
    StopVerdict verdict = judge(runtime->StopInstance(id));
    // The loop goes on after a failure so that the remaining instances are stopped too. The strict
    // comparison keeps the first error among equals: timed out, failed, failed returns the error
    // of the second.
    if (verdict.severity > worst.severity) worst = std::move(verdict);
  }
  if (worst.error) return base::Fail(*worst.error);
  return {};
}

base::Result<> runtimeHostTransitionLifecycle::Start(const std::string& name) {
  const auto snapshot = Snapshot();
  const auto listed = std::ranges::find(snapshot, name, &hostTransitionPlugin::Name);
  // A running plugin makes Start succeed without a second start, so it can be repeated. A name
  // missing from the snapshot still goes to the runtime.
  if (listed != snapshot.end() && listed->Running) return {};
  auto started = runtime->StartPlugin(name);
  // The shared timeout is replaced by the transition's own one; other errors pass through
  // unchanged.
  if (!started && base::Is(started.error(), shared::ErrOperationTimedOut)) {
    return base::Fail(base::WrapWithMessage(
        ErrHostTransitionOperationTimedOut,
        fmt::format("{}: plugin registration", ErrHostTransitionOperationTimedOut.Message())));
  }
  return started;
}

void runtimeHostTransitionLifecycle::HoldRestarts(const std::vector<std::string>& names) {
  runtime->HoldRestarts(names);
}

void runtimeHostTransitionLifecycle::ReleaseRestarts(const std::vector<std::string>& names) {
  runtime->ReleaseRestarts(names);
}

}  // namespace belmoric::plugin_runtime
