#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/modules/plugin_manager/reconcile_steps.h"

namespace belmoric::plugin_manager::testing {

// Stands in for the running-plugin, deferral and janitor operations of a reconcile pass: answers
// from tables the test fills and records every call, in order, as one line ("stop web",
// "sweep [web store]").
class RecordingSteps final : public ReconcileSteps {
 public:
  using CatalogCheck = std::function<base::Result<>(const std::vector<std::string>& roster)>;

  // Plugins the runtime runs, with the version it reports (empty: none reported).
  void SetRunning(std::map<std::string, std::string> running) {
    std::lock_guard lock(mu_);
    running_ = std::move(running);
  }
  void SetBlocker(const std::string& name, base::Result<std::optional<restartBlocker>> blocker) {
    std::lock_guard lock(mu_);
    blockers_.insert_or_assign(name, std::move(blocker));
  }
  void FailStopOf(const std::string& name) {
    std::lock_guard lock(mu_);
    failing_stops_.insert(name);
  }
  void SetCatalogCheck(CatalogCheck check) {
    std::lock_guard lock(mu_);
    check_ = std::move(check);
  }
  // Plugins whose restart the runtime has scheduled.
  void SetRestartScheduled(std::set<std::string> names) {
    std::lock_guard lock(mu_);
    restart_scheduled_ = std::move(names);
  }
  // How often a pass let held upgrades be tried again.
  int StartFailureClears() const {
    std::lock_guard lock(mu_);
    return start_failure_clears_;
  }
  // The failed install that holds back a version of `name`.
  void SetInstallFailure(const std::string& name, base::Error error) {
    std::lock_guard lock(mu_);
    install_failures_.insert_or_assign(name, std::move(error));
  }
  void SetHasDeferrals(bool parked) {
    std::lock_guard lock(mu_);
    has_deferrals_ = parked;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The calls that begin with `prefix`.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& call : calls_) {
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
  // Waits in real time until `count` calls beginning with `prefix` have been made.
  bool WaitForCalls(const std::string& prefix, std::size_t count) const {
    std::unique_lock lock(mu_);
    return called_.wait_for(lock, std::chrono::seconds(10), [&] {
      std::size_t seen = 0;
      for (const auto& call : calls_)
        seen += call.starts_with(prefix);
      return seen >= count;
    });
  }

  base::Result<> checkAndInstallPlugins(const std::vector<std::string>& roster) override {
    CatalogCheck check;
    {
      std::lock_guard lock(mu_);
      check = check_;
    }
    Record("check " + List(roster));
    return check ? check(roster) : base::Result<>{};
  }

  std::optional<base::Error> installFailureOf(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto found = install_failures_.find(name);
    if (found == install_failures_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> getRunningPluginVersion(const std::string& name) override {
    Record("version? " + name);
    std::lock_guard lock(mu_);
    auto found = running_.find(name);
    if (found == running_.end() || found->second.empty()) return std::nullopt;
    return found->second;
  }

  bool isPluginRunning(const std::string& name) override {
    Record("running? " + name);
    std::lock_guard lock(mu_);
    return running_.contains(name);
  }

  bool isRestartScheduled(const std::string& name) override {
    Record("restart? " + name);
    std::lock_guard lock(mu_);
    return restart_scheduled_.contains(name);
  }

  base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
      const std::string& name) override {
    Record("evaluate " + name);
    std::lock_guard lock(mu_);
    auto found = blockers_.find(name);
    if (found == blockers_.end()) return std::optional<restartBlocker>{};
    return found->second;
  }

  void deferDelistedStopWithBlocker(const std::string& name,
                                    const restartBlocker& blocker) override {
    Record("defer " + name + " behind " + blocker.Plugin);
  }

  base::Result<> stopPlugin(const std::string& name) override {
    Record("stop " + name);
    std::lock_guard lock(mu_);
    if (failing_stops_.contains(name)) return base::Fail(base::Error("stop request timed out"));
    running_.erase(name);
    return {};
  }

  void sweepDeferrals(const std::vector<std::string>& desired) override {
    Record("sweep " + List(desired));
  }

  void clearStartFailures() override {
    std::lock_guard lock(mu_);
    ++start_failure_clears_;
  }

  bool hasDeferrals() override {
    std::lock_guard lock(mu_);
    return has_deferrals_;
  }

  void janitorRemovedPluginConfigs() override { Record("janitor"); }

 private:
  static std::string List(const std::vector<std::string>& names) {
    std::string text = "[";
    for (const auto& name : names) {
      if (text.size() > 1) text += " ";
      text += name;
    }
    return text + "]";
  }

  void Record(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    called_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable called_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> running_;
  std::map<std::string, base::Result<std::optional<restartBlocker>>> blockers_;
  std::set<std::string> failing_stops_;
  std::set<std::string> restart_scheduled_;
  std::map<std::string, base::Error> install_failures_;
  CatalogCheck check_;
  bool has_deferrals_ = false;
  int start_failure_clears_ = 0;
};

}  // namespace belmoric::plugin_manager::testing
