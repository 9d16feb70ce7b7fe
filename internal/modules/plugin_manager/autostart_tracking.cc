/*
 * Works out which roster is in force and keeps, under one mutex, the set of plugins that a pass
 * may still have to stop. Apart from a reset by initAutostartTracking, names leave the set only
 * through forgetDelisted, so takeDelisted reports an unlisted name on each call until then.
 */
#include "internal/modules/plugin_manager/autostart_tracking.h"

#include "internal/config/agent/agent_config.h"

namespace belmoric::plugin_manager {

std::vector<std::string> liveAgentPlugins() {
  return config::agent::GetAgentConfig().Plugins;
}

std::vector<std::string> effectiveAutostart(const LiveRosterSource& live,
                                            const std::vector<std::string>& start_roster) {
  // An unset source counts as an empty list; calling an empty std::function would throw.
  std::vector<std::string> configured = live ? live() : std::vector<std::string>{};
  return configured.empty() ? start_roster : configured;
}

void AutostartTracking::initAutostartTracking(const std::vector<std::string>& start_roster) {
  base::MutexLock lock(autostart_seen_mu_);
  autostart_seen_ = {start_roster.begin(), start_roster.end()};
}

std::vector<std::string> AutostartTracking::takeDelisted(const std::vector<std::string>& roster) {
  const std::set<std::string> listed(roster.begin(), roster.end());
  std::vector<std::string> delisted;
  base::MutexLock lock(autostart_seen_mu_);
  for (const auto& name : autostart_seen_) {
    if (!listed.contains(name)) delisted.push_back(name);
  }
  // Delisted names are not erased: members a, b with roster b, c return a and leave a, b, c.
  autostart_seen_.insert(listed.begin(), listed.end());
  return delisted;
}

void AutostartTracking::forgetDelisted(const std::string& name) {
  base::MutexLock lock(autostart_seen_mu_);
  autostart_seen_.erase(name);
}

void AutostartTracking::trackAutostarted(const std::vector<std::string>& names) {
  base::MutexLock lock(autostart_seen_mu_);
  autostart_seen_.insert(names.begin(), names.end());
}

std::set<std::string> AutostartTracking::autostartSeen() const {
  base::MutexLock lock(autostart_seen_mu_);
  return autostart_seen_;
}

}  // namespace belmoric::plugin_manager
