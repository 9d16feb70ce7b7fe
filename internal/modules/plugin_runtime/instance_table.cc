/*
 * Holds the plugin instances by id, the order in which plugins first registered, whether stopping
 * has begun, and the child processes spawned. An instance is listed by registerPluginInstance,
 * confirmed by recordRegistration, and taken out by a stop or by its own exit. One mutex guards
 * all of it, so whichever of the two takes the entry first settles how the end of the instance is
 * handled. Methods that look for a given instance compare the pointer as well as the id, since
 * another instance may be listed under that id.
 */
#include "internal/modules/plugin_runtime/instance_table.h"

#include <algorithm>
#include <utility>

namespace belmoric::plugin_runtime {

std::optional<InstanceTable::Refusal> InstanceTable::registerPluginInstance(
    const std::shared_ptr<PluginInstance>& inst) {
  base::MutexLock lock(pluginsMutex_);
  // Checked under the same lock that beginStopping sets it under, so no new instance gets in here
  // once that has returned.
  if (stopping_) return Refusal::kStopping;
  if (runningPlugins_.contains(inst->InstanceID)) return Refusal::kCollision;
  runningPlugins_[inst->InstanceID] = inst;
  return std::nullopt;
}

std::optional<base::Error> InstanceTable::recordRegistration(PluginInstance& inst) {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(inst.InstanceID);
  // The launch can lose to a stop or an exit that took the instance out in the meantime. The mark
  // of a planned stop tells the two apart for the message.
  if (found == runningPlugins_.end() || found->second.get() != &inst) {
    return inst.plannedStop()
               ? base::Error("plugin was stopped before its registration was recorded")
               : base::Error("plugin ended before its registration was recorded");
  }
  inst.markRegistered();
  // In the start order before the registration is told: a shutdown that begins once the plugin
  // is known to have registered stops it ahead of the plugins that registered before it.
  if (std::find(pluginStartOrder_.begin(), pluginStartOrder_.end(), inst.PluginName) ==
      pluginStartOrder_.end()) {
    // Only the first registration counts: with "a", "b" in the list, a restart of "a" leaves it as
    // it is.
    pluginStartOrder_.push_back(inst.PluginName);
  }
  return std::nullopt;
}

std::vector<std::string> InstanceTable::beginStopping() {
  base::MutexLock lock(pluginsMutex_);
  stopping_ = true;
  return pluginStartOrder_;
}

std::shared_ptr<PluginInstance> InstanceTable::find(const std::string& plugin_id) const {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(plugin_id);
  return found == runningPlugins_.end() ? nullptr : found->second;
}

// Gives the first instance of that name in the table whatever its state, so one that has not
// registered yet is found too.
std::shared_ptr<PluginInstance> InstanceTable::isPluginRunning(const std::string& name) const {
  base::MutexLock lock(pluginsMutex_);
  for (const auto& [id, inst] : runningPlugins_) {
    if (inst->PluginName == name) return inst;
  }
  return nullptr;
}

bool InstanceTable::hasRoutableInstance(const std::string& name) const {
  return routableInstance(name) != nullptr;
}

std::shared_ptr<PluginInstance> InstanceTable::routableInstance(const std::string& name) const {
  base::MutexLock lock(pluginsMutex_);
  for (const auto& [id, inst] : runningPlugins_) {
    // Goes on past an instance that cannot be routed to, as another of the same name may be.
    if (inst->PluginName == name && inst->IsRoutable()) return inst;
  }
  return nullptr;
}

bool InstanceTable::isListed(const PluginInstance& inst) const {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(inst.InstanceID);
  return found != runningPlugins_.end() && found->second.get() == &inst;
}

std::vector<std::string> InstanceTable::runningInstanceIDs() const {
  base::MutexLock lock(pluginsMutex_);
  std::vector<std::string> ids;
  for (const auto& [id, inst] : runningPlugins_)
    ids.push_back(id);
  return ids;
}

std::vector<std::string> InstanceTable::pluginStartOrder() const {
  base::MutexLock lock(pluginsMutex_);
  return pluginStartOrder_;
}

std::vector<std::shared_ptr<PluginInstance>> InstanceTable::instances() const {
  base::MutexLock lock(pluginsMutex_);
  std::vector<std::shared_ptr<PluginInstance>> listed;
  for (const auto& [id, inst] : runningPlugins_)
    listed.push_back(inst);
  return listed;
}

std::vector<std::shared_ptr<PluginInstance>> InstanceTable::instancesOf(
    const std::vector<std::string>& names) const {
  base::MutexLock lock(pluginsMutex_);
  std::vector<std::shared_ptr<PluginInstance>> listed;
  for (const auto& [id, inst] : runningPlugins_) {
    if (std::find(names.begin(), names.end(), inst->PluginName) != names.end()) {
      listed.push_back(inst);
    }
  }
  return listed;
}

std::vector<std::string> InstanceTable::idsWithoutPlannedStop() const {
  base::MutexLock lock(pluginsMutex_);
  std::vector<std::string> ids;
  for (const auto& [id, inst] : runningPlugins_) {
    // An instance that a stop took out can be listed again by retainUnterminated; its mark keeps
    // it out of this list.
    if (!inst->plannedStop()) ids.push_back(id);
  }
  return ids;
}

// Both parts are copied under one hold of the lock, so they describe the same moment.
InstanceTable::View InstanceTable::view() const {
  base::MutexLock lock(pluginsMutex_);
  View view{.start_order = pluginStartOrder_, .instances = {}};
  for (const auto& [id, inst] : runningPlugins_)
    view.instances.push_back(inst);
  return view;
}

std::shared_ptr<PluginInstance> InstanceTable::takeForStop(const std::string& plugin_id) {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(plugin_id);
  if (found == runningPlugins_.end()) return nullptr;
  // Moved out before the erase, which would otherwise drop the table's reference. Removing and
  // marking happen under one lock, so an exit cannot see the one without the other, and a second
  // stop of the same id gets null.
  std::shared_ptr<PluginInstance> inst = std::move(found->second);
  runningPlugins_.erase(found);
  inst->beginPlannedStop();
  return inst;
}

std::vector<std::shared_ptr<PluginInstance>> InstanceTable::takeNamedForStop(
    const std::set<std::string>& names) {
  base::MutexLock lock(pluginsMutex_);
  std::vector<std::shared_ptr<PluginInstance>> taken;
  for (auto it = runningPlugins_.begin(); it != runningPlugins_.end();) {
    if (!names.contains(it->second->PluginName)) {
      ++it;
      continue;
    }
    it->second->beginPlannedStop();
    taken.push_back(std::move(it->second));
    // Erasing gives the iterator to the next entry, which is why only the branch that skips an
    // entry steps forward itself.
    it = runningPlugins_.erase(it);
  }
  return taken;
}

// True means that the id now belongs to another instance, which is left in place. False covers
// both an instance removed here and one that was already gone.
bool InstanceTable::takeOutOfTable(const std::shared_ptr<PluginInstance>& inst) {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(inst->InstanceID);
  if (found == runningPlugins_.end()) return false;
  if (found->second != inst) return true;
  runningPlugins_.erase(found);
  return false;
}

InstanceTable::ExitHandOff InstanceTable::handOffExit(const std::shared_ptr<PluginInstance>& inst) {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(inst->InstanceID);
  // The exit is reported as unplanned only while this very instance is listed and no stop of it
  // has begun; otherwise someone else has taken charge of its end.
  if (found == runningPlugins_.end() || found->second != inst || inst->plannedStop()) return {};
  // Taken out before the exit is announced, so that a stop that begins once it is seen (the
  // shutdown's, after a drain) finds nothing left to do, and a launch still waiting to record the
  // registration fails.
  runningPlugins_.erase(found);
  return {.unplanned = true, .registered = inst->registered(), .shutting_down = stopping_};
}

// Lists an instance again while its process has not exited. Unlike registerPluginInstance it does
// so even when stopping has begun, but it does not displace another instance under the same id.
bool InstanceTable::retainUnterminated(const std::shared_ptr<PluginInstance>& inst) {
  base::MutexLock lock(pluginsMutex_);
  if (inst->IsProcessExited()) return false;
  if (runningPlugins_.contains(inst->InstanceID)) return false;
  runningPlugins_[inst->InstanceID] = inst;
  return true;
}

// True for just the one caller that removed the instance; a second call finds nothing and gets
// false.
bool InstanceTable::releaseRetained(const std::shared_ptr<PluginInstance>& inst) {
  base::MutexLock lock(pluginsMutex_);
  auto found = runningPlugins_.find(inst->InstanceID);
  if (found == runningPlugins_.end() || found->second != inst) return false;
  runningPlugins_.erase(found);
  return true;
}

// Held weakly, so the list does not keep a child alive.
void InstanceTable::addSpawnedChild(std::weak_ptr<ChildProcess> child, std::string plugin_id) {
  base::MutexLock lock(pluginsMutex_);
  spawnedChildren_.push_back({std::move(child), std::move(plugin_id)});
}

void InstanceTable::forgetSpawnedChild(const ChildProcess* child) {
  base::MutexLock lock(pluginsMutex_);
  std::erase_if(spawnedChildren_, [child](const SpawnedChild& spawned) {
    auto held = spawned.child.lock();
    // Entries whose child has been destroyed go as well: with no object left, they could not be
    // matched to a pointer later.
    return !held || held.get() == child;
  });
}

std::size_t InstanceTable::spawnedChildCount() const {
  base::MutexLock lock(pluginsMutex_);
  // May include children already destroyed, until the next forgetSpawnedChild sweeps them out.
  return spawnedChildren_.size();
}

std::vector<InstanceTable::SpawnedChild> InstanceTable::abandonUnterminatedExits() {
  base::MutexLock lock(pluginsMutex_);
  std::vector<SpawnedChild> abandoned;
  for (const SpawnedChild& spawned : spawnedChildren_) {
    auto child = spawned.child.lock();
    if (!child || child->HasExited()) continue;
    abandonedExits_.insert(child.get());
    abandoned.push_back(spawned);
  }
  // Closed after the set is filled and under the lock that exitAbandoned takes, so whoever reacts
  // to the close and asks about its child gets the final answer.
  exitWaitsAbandoned_.Close();
  return abandoned;
}

bool InstanceTable::exitAbandoned(const ChildProcess* child) const {
  base::MutexLock lock(pluginsMutex_);
  // The pointer serves only as a key here and is not dereferenced.
  return abandonedExits_.contains(child);
}

std::map<std::string, std::shared_ptr<PluginInstance>> InstanceTable::takeAllAtDestruction() {
  base::MutexLock lock(pluginsMutex_);
  for (const SpawnedChild& spawned : spawnedChildren_) {
    if (auto child = spawned.child.lock()) child->StopWaiting();
  }
  // Handed to the caller instead of being cleared here, so instances whose last reference is in
  // the table are destroyed after the lock is released.
  return std::exchange(runningPlugins_, {});
}

}  // namespace belmoric::plugin_runtime
