#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_manager {

// The autostart list as configured now ("agent.plugins" of the live settings).
using LiveRosterSource = std::function<std::vector<std::string>()>;

// Reads "agent.plugins" afresh from the settings store.
std::vector<std::string> liveAgentPlugins();

// The configured list when it names any plugin, else the start-time roster: an emptied list
// never empties the roster.
std::vector<std::string> effectiveAutostart(const LiveRosterSource& live,
                                            const std::vector<std::string>& start_roster);

// The plugins that have been autostart members and are not known to be stopped yet. A plugin
// that leaves the roster stays here until its stop is done, so a stop that could not be made
// (busy, unreadable graph, failed request) is tried again by the next pass.
class AutostartTracking {
 public:
  void initAutostartTracking(const std::vector<std::string>& start_roster);

  // The members that `roster` no longer lists, in byte-wise name order; then every plugin of
  // `roster` becomes a member.
  std::vector<std::string> takeDelisted(const std::vector<std::string>& roster);

  void forgetDelisted(const std::string& name);

  // Plugins about to be started as autostart members.
  void trackAutostarted(const std::vector<std::string>& names);

  std::set<std::string> autostartSeen() const;

 private:
  mutable base::Mutex autostart_seen_mu_;
  std::set<std::string> autostart_seen_ BELMORIC_GUARDED_BY(autostart_seen_mu_);
};

}  // namespace belmoric::plugin_manager
