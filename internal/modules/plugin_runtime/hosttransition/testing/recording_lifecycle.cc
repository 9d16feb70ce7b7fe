/*
 * Plays the lifecycle over a list of plugins in memory. Start and Stop both go through carryOut,
 * which records the call, runs the hook, then either returns the failure set for the plugin or
 * changes its running flag. One mutex guards all the state, but is let go while the hook runs.
 * Failures stay set until they are cleared, so a repeated call fails again.
 */
#include "internal/modules/plugin_runtime/hosttransition/testing/recording_lifecycle.h"

#include <algorithm>

namespace belmoric::plugin_runtime::testing {

RecordingLifecycle::RecordingLifecycle(std::vector<hostTransitionPlugin> plugins)
    : plugins_(std::move(plugins)) {}

std::vector<hostTransitionPlugin> RecordingLifecycle::Snapshot() {
  base::MutexLock lock(mu_);
  return plugins_;
}

base::Result<> RecordingLifecycle::Start(const std::string& name) {
  return carryOut("start", name, true);
}

base::Result<> RecordingLifecycle::Stop(const std::string& name) {
  return carryOut("stop", name, false);
}

base::Result<> RecordingLifecycle::carryOut(const std::string& verb, const std::string& name,
                                            bool running_after) {
  std::function<void(const std::string&)> hook;
  {
    base::MutexLock lock(mu_);
    calls_.push_back(verb + " " + name);
    // Copied so that it can run without the lock: a hook may call methods of this object, and they
    // take mu_ themselves.
    hook = hook_;
  }
  if (hook) hook(verb + " " + name);
  base::MutexLock lock(mu_);
  // Looked up after the hook, so a failure the hook sets already counts for this call.
  const auto& failures = running_after ? start_failures_ : stop_failures_;
  if (auto failure = failures.find(name); failure != failures.end()) {
    return base::Fail(failure->second);
  }
  auto plugin = std::ranges::find(plugins_, name, &hostTransitionPlugin::Name);
  if (plugin != plugins_.end()) {
    plugin->Running = running_after;
  } else {
    // A name not in the list goes to its end, even on a stop, which leaves it there as not
    // running.
    plugins_.push_back({name, running_after});
  }
  return {};
}

void RecordingLifecycle::FailStop(const std::string& name, base::Error err) {
  base::MutexLock lock(mu_);
  stop_failures_.insert_or_assign(name, std::move(err));
}

void RecordingLifecycle::FailStart(const std::string& name, base::Error err) {
  base::MutexLock lock(mu_);
  start_failures_.insert_or_assign(name, std::move(err));
}

void RecordingLifecycle::ClearFailures() {
  base::MutexLock lock(mu_);
  stop_failures_.clear();
  start_failures_.clear();
}

void RecordingLifecycle::SetRunning(const std::string& name, bool running) {
  base::MutexLock lock(mu_);
  for (auto& plugin : plugins_) {
    if (plugin.Name == name) plugin.Running = running;
  }
}

void RecordingLifecycle::OnCall(std::function<void(const std::string& call)> hook) {
  base::MutexLock lock(mu_);
  hook_ = std::move(hook);
}

std::vector<std::string> RecordingLifecycle::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

void RecordingLifecycle::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

void RecordingLifecycle::HoldRestarts(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  restarts_held_.insert(names.begin(), names.end());
}

void RecordingLifecycle::ReleaseRestarts(const std::vector<std::string>& names) {
  base::MutexLock lock(mu_);
  for (const std::string& name : names) {
    if (auto held = restarts_held_.find(name); held != restarts_held_.end()) {
      // Erases by iterator to drop a single hold; erasing by name would drop all of them. A plugin
      // held twice and released once is still held once.
      restarts_held_.erase(held);
    }
  }
}

std::vector<std::string> RecordingLifecycle::RestartsHeld() const {
  base::MutexLock lock(mu_);
  return {restarts_held_.begin(), restarts_held_.end()};
}

}  // namespace belmoric::plugin_runtime::testing
