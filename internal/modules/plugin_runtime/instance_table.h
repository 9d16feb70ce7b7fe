#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/modules/plugin_runtime/child_process.h"
#include "internal/modules/plugin_runtime/plugin_instance.h"

namespace belmoric::plugin_runtime {

// Every plugin instance from the moment its launch enters it until a stop takes it out or the
// release after its exit removes it, the names in the order of their first registration, and the
// children whose exits the shutdown may have to let go of.
//
// Everything here is guarded by pluginsMutex_, which is held only for a lookup, an insertion, a
// removal or a copy, never while anything waits for a plugin, a process or the bus. It comes after
// the starts' lock (PluginStarts) and the health publication's lock, and before an instance's
// rpcStreamStateMu and the pending upgrades' lock (only within `forEach` and `withListed`).
class InstanceTable {
 public:
  enum class Refusal { kStopping, kCollision };
  // What the exit watcher learns when it hands an exited instance over.
  struct ExitHandOff {
    // The agent did not ask for the exit and the instance was still listed: it has been taken out.
    bool unplanned = false;
    // The launch had recorded the registration.
    bool registered = false;
    // The module's stop had begun.
    bool shutting_down = false;
  };
  struct SpawnedChild {
    std::weak_ptr<ChildProcess> child;
    std::string plugin_id;
  };

  InstanceTable() = default;
  InstanceTable(const InstanceTable&) = delete;
  InstanceTable& operator=(const InstanceTable&) = delete;

  // Enters a launched instance, unless the module's stop has begun or its identity is taken.
  std::optional<Refusal> registerPluginInstance(const std::shared_ptr<PluginInstance>& inst);
  // Marks a launched instance registered and enters its name in the start order; fails when the
  // instance has left the table meanwhile.
  std::optional<base::Error> recordRegistration(PluginInstance& inst);
  // The module's stop begins: no instance enters the table afterwards. Returns the start order.
  std::vector<std::string> beginStopping();

  std::shared_ptr<PluginInstance> find(const std::string& plugin_id) const;
  // The first instance of the named plugin, in identity order.
  std::shared_ptr<PluginInstance> isPluginRunning(const std::string& name) const;
  bool hasRoutableInstance(const std::string& name) const;
  // The first routable instance of the named plugin, in identity order.
  std::shared_ptr<PluginInstance> routableInstance(const std::string& name) const;
  // Whether `inst` is the instance listed under its identity.
  bool isListed(const PluginInstance& inst) const;
  // Identities in the table, sorted.
  std::vector<std::string> runningInstanceIDs() const;
  std::vector<std::string> pluginStartOrder() const;
  std::vector<std::shared_ptr<PluginInstance>> instances() const;
  std::vector<std::shared_ptr<PluginInstance>> instancesOf(
      const std::vector<std::string>& names) const;
  // Identities of the instances whose planned stop has not begun.
  std::vector<std::string> idsWithoutPlannedStop() const;
  // The start order and the instances, read in one hold of the lock.
  struct View {
    std::vector<std::string> start_order;
    std::vector<std::shared_ptr<PluginInstance>> instances;
  };
  View view() const;

  // Runs `f` on every listed instance under the lock; `f` may take locks that come after it.
  template <class F>
  void forEach(F&& f) const {
    base::MutexLock lock(pluginsMutex_);
    for (const auto& [id, inst] : runningPlugins_)
      f(*inst);
  }
  // Runs `f` on the listed instance of `plugin_id` under the lock, and returns what it returns;
  // nothing when no instance is listed.
  template <class F>
  auto withListed(const std::string& plugin_id, F&& f) const
      -> std::optional<decltype(f(std::declval<PluginInstance&>()))> {
    base::MutexLock lock(pluginsMutex_);
    auto found = runningPlugins_.find(plugin_id);
    if (found == runningPlugins_.end()) return std::nullopt;
    return f(*found->second);
  }

  // Takes the instance out for a stop and begins its planned stop; null when none is listed.
  std::shared_ptr<PluginInstance> takeForStop(const std::string& plugin_id);
  // The same for every instance of the named plugins.
  std::vector<std::shared_ptr<PluginInstance>> takeNamedForStop(const std::set<std::string>& names);
  // Takes `inst` out; true when another instance holds its identity there.
  bool takeOutOfTable(const std::shared_ptr<PluginInstance>& inst);
  // The exit watcher's hand-off of an exited instance, decided under the lock the launch records
  // the registration under: its exit counts as a registered plugin's exactly when the launch
  // found it listed.
  ExitHandOff handOffExit(const std::shared_ptr<PluginInstance>& inst);
  // Lists again a stopped instance whose process outlived its kill, until its real exit; false
  // when the process has exited meanwhile or its identity is taken.
  bool retainUnterminated(const std::shared_ptr<PluginInstance>& inst);
  // Takes a retained instance out at its exit; false when it is no longer the one listed.
  bool releaseRetained(const std::shared_ptr<PluginInstance>& inst);

  void addSpawnedChild(std::weak_ptr<ChildProcess> child, std::string plugin_id);
  // The child has been reaped: no exit of it is left to let go of.
  void forgetSpawnedChild(const ChildProcess* child);
  std::size_t spawnedChildCount() const;
  // At the end of the module's stop: decides once for every child that has not exited that its
  // exit is let go of, and announces it under the same lock. Returns those children.
  std::vector<SpawnedChild> abandonUnterminatedExits();
  // Closed by abandonUnterminatedExits; the abandoned set is complete then.
  const base::Signal& exitWaitsAbandoned() const { return exitWaitsAbandoned_; }
  bool exitAbandoned(const ChildProcess* child) const;
  // At the module's destruction: ends every exit wait and returns what is still listed.
  std::map<std::string, std::shared_ptr<PluginInstance>> takeAllAtDestruction();

 private:
  mutable base::Mutex pluginsMutex_;
  std::map<std::string, std::shared_ptr<PluginInstance>> runningPlugins_
      BELMORIC_GUARDED_BY(pluginsMutex_);
  // Names in the order of their first registration, no name twice.
  std::vector<std::string> pluginStartOrder_ BELMORIC_GUARDED_BY(pluginsMutex_);
  // Set when the module's stop begins.
  bool stopping_ BELMORIC_GUARDED_BY(pluginsMutex_) = false;
  // Every child started and not yet reaped, so that the end of Stop and the destructor can end
  // the exit watchers of any that survived their stop.
  std::vector<SpawnedChild> spawnedChildren_ BELMORIC_GUARDED_BY(pluginsMutex_);
  // The children whose exit the end of Stop let go of; complete once exitWaitsAbandoned_ has
  // closed.
  std::set<const ChildProcess*> abandonedExits_ BELMORIC_GUARDED_BY(pluginsMutex_);
  base::Signal exitWaitsAbandoned_;
};

}  // namespace belmoric::plugin_runtime
