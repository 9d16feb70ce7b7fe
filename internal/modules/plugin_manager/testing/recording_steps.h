/*
 * Replaces the steps that a reconcile pass calls with scripted answers, and keeps a list of calls
 * for the test to inspect. A test fills the tables, runs the pass, and then reads the list or
 * waits for it to grow. One mutex guards tables and list together, which lets a pass on another
 * thread and the test use the object at once. Calls that are listed go through one helper, which
 * appends the line and wakes waiters; that helper locks the mutex itself, so a step calls it
 * before taking the lock.
 */
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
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
    base::MutexLock lock(mu_);
    running_ = std::move(running);
  }
  void SetBlocker(const std::string& name, base::Result<std::optional<restartBlocker>> blocker) {
    base::MutexLock lock(mu_);
    blockers_.insert_or_assign(name, std::move(blocker));
  }
  void FailStopOf(const std::string& name) {
    base::MutexLock lock(mu_);
    // Nothing removes the name again, so each later stop of this plugin fails.
    failing_stops_.insert(name);
  }
  void SetCatalogCheck(CatalogCheck check) {
    base::MutexLock lock(mu_);
    check_ = std::move(check);
  }
  // Plugins whose restart the runtime has scheduled.
  void SetRestartScheduled(std::set<std::string> names) {
    base::MutexLock lock(mu_);
    restart_scheduled_ = std::move(names);
  }
  // How often a pass let held upgrades be tried again.
  int StartFailureClears() const {
    base::MutexLock lock(mu_);
    return start_failure_clears_;
  }
  // The failed install that holds back a version of `name`.
  void SetInstallFailure(const std::string& name, base::Error error) {
    base::MutexLock lock(mu_);
    install_failures_.insert_or_assign(name, std::move(error));
  }
  void SetHasDeferrals(bool parked) {
    base::MutexLock lock(mu_);
    has_deferrals_ = parked;
  }

  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The calls that begin with `prefix`.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    base::MutexLock lock(mu_);
    std::vector<std::string> found;
    for (const auto& call : calls_) {
      // This is a plain prefix match: "stop web" also finds "stop web2".
      if (call.starts_with(prefix)) found.push_back(call);
    }
    return found;
  }
  // Waits in real time until `count` calls beginning with `prefix` have been made.
  bool WaitForCalls(const std::string& prefix, std::size_t count) const {
    base::MutexLock lock(mu_);
    // Counts over the whole list, so calls made before the wait began count too, and the condition
    // may already hold at the start.
    return base::testing::WaitBounded(called_, mu_, std::chrono::seconds(10),
                                      [&]() BELMORIC_REQUIRES(mu_) {
                                        std::size_t seen = 0;
                                        for (const auto& call : calls_)
                                          seen += call.starts_with(prefix);
                                        return seen >= count;
                                      });
  }

  base::Result<> checkAndInstallPlugins(const std::vector<std::string>& roster) override {
    // The check is copied out and run without the lock, because it may take long or call this
    // object itself.
    CatalogCheck check;
    {
      base::MutexLock lock(mu_);
      check = check_;
    }
    Record("check " + List(roster));
    return check ? check(roster) : base::Result<>{};
  }

  // Leaves no line in the list of calls; the same holds for clearStartFailures and hasDeferrals.
  std::optional<base::Error> installFailureOf(const std::string& name) override {
    base::MutexLock lock(mu_);
    auto found = install_failures_.find(name);
    if (found == install_failures_.end()) return std::nullopt;
    return found->second;
  }

  std::optional<std::string> getRunningPluginVersion(const std::string& name) override {
    Record("version? " + name);
    base::MutexLock lock(mu_);
    auto found = running_.find(name);
    // A plugin listed with an empty version gives no version, just like one that is not running;
    // isPluginRunning tells the two apart. For {"web", ""} this returns nothing while
    // isPluginRunning returns true.
    if (found == running_.end() || found->second.empty()) return std::nullopt;
    return found->second;
  }

  bool isPluginRunning(const std::string& name) override {
    Record("running? " + name);
    base::MutexLock lock(mu_);
    return running_.contains(name);
  }

  bool isRestartScheduled(const std::string& name) override {
    Record("restart? " + name);
    base::MutexLock lock(mu_);
    return restart_scheduled_.contains(name);
  }

  base::Result<std::optional<restartBlocker>> evaluateRestartBlocker(
      const std::string& name) override {
    Record("evaluate " + name);
    base::MutexLock lock(mu_);
    auto found = blockers_.find(name);
    // No entry means a successful evaluation that found no blocker; a failed evaluation has to be
    // set through SetBlocker.
    if (found == blockers_.end()) return std::optional<restartBlocker>{};
    return found->second;
  }

  void deferDelistedStopWithBlocker(const std::string& name,
                                    const restartBlocker& blocker) override {
    Record("defer " + name + " behind " + blocker.Plugin);
  }

  base::Result<> stopPlugin(const std::string& name) override {
    Record("stop " + name);
    base::MutexLock lock(mu_);
    // A failed stop returns before the erase, so the plugin goes on counting as running and a
    // later pass finds it again. A successful one changes what the next version and running
    // queries answer.
    if (failing_stops_.contains(name)) return base::Fail(base::Error("stop request timed out"));
    running_.erase(name);
    return {};
  }

  void sweepDeferrals(const std::vector<std::string>& desired) override {
    Record("sweep " + List(desired));
  }

  void clearStartFailures() override {
    base::MutexLock lock(mu_);
    ++start_failure_clears_;
  }

  bool hasDeferrals() override {
    base::MutexLock lock(mu_);
    return has_deferrals_;
  }

  void janitorRemovedPluginConfigs() override { Record("janitor"); }

 private:
  static std::string List(const std::vector<std::string>& names) {
    std::string text = "[";
    for (const auto& name : names) {
      // The text starts as "[", so a size above 1 means a name is already in it: {"web", "store"}
      // becomes "[web store]", and an empty list "[]".
      if (text.size() > 1) text += " ";
      text += name;
    }
    return text + "]";
  }

  void Record(std::string call) {
    {
      base::MutexLock lock(mu_);
      calls_.push_back(std::move(call));
    }
    // Waiters are woken after the lock is released, so that they do not wake only to block on the
    // mutex.
    called_.NotifyAll();
  }

  mutable base::Mutex mu_;
  mutable base::CondVar called_;
  std::vector<std::string> calls_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, std::string> running_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, base::Result<std::optional<restartBlocker>>> blockers_
      BELMORIC_GUARDED_BY(mu_);
  std::set<std::string> failing_stops_ BELMORIC_GUARDED_BY(mu_);
  std::set<std::string> restart_scheduled_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, base::Error> install_failures_ BELMORIC_GUARDED_BY(mu_);
  CatalogCheck check_ BELMORIC_GUARDED_BY(mu_);
  bool has_deferrals_ BELMORIC_GUARDED_BY(mu_) = false;
  int start_failure_clears_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::plugin_manager::testing
