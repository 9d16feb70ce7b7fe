/*
 * Computes an order in which plugins can start after the providers of what they require, and a
 * reason for each plugin left out. computePluginStartOrder drives the rest: it maps capabilities
 * to their providers, drops plugins in conflict, builds the graph, sets isolated plugins aside and
 * sorts what remains. If the sort fails, the members of one cycle are skipped and the graph is
 * built and sorted once more. Ordered maps and sets make the result depend on names alone, not on
 * the order in which plugins were found.
 */
#include "internal/modules/plugin_manager/start_order.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/format_v.h"

namespace belmoric::plugin_manager {

namespace {

// Returns a filtered copy, so the caller's table stays whole.
CapabilityTable Without(const CapabilityTable& plugins, const PluginErrors& dropped) {
  CapabilityTable kept;
  for (const auto& [name, caps] : plugins) {
    if (!dropped.contains(name)) kept.emplace(name, caps);
  }
  return kept;
}

// Plugins with no providers that no other plugin depends on: they are started last, by name.
std::vector<std::string> TakeIsolated(DependencyGraph& graph) {
  // Collected first because an empty dependency list is not enough: if "a" needs "b", then "b" has
  // no providers itself but must stay in the graph.
  std::set<std::string> depended_on;
  for (const auto& [name, deps] : graph)
    depended_on.insert(deps.begin(), deps.end());
  std::vector<std::string> isolated;
  for (auto it = graph.begin(); it != graph.end();) {
    if (it->second.empty() && !depended_on.contains(it->first)) {
      isolated.push_back(it->first);
      // Erasing leaves no dangling edge, as no other node names this one. The name was copied
      // before, since the erase destroys the key.
      it = graph.erase(it);
    } else {
      ++it;
    }
  }
  return isolated;
}

// The first reason recorded for a plugin stays: emplace ignores a name that is already present.
void Merge(PluginErrors& into, PluginErrors from) {
  for (auto& [name, error] : from)
    into.emplace(name, std::move(error));
}

}  // namespace

CapabilityMap buildCapabilityMap(const CapabilityTable& plugins) {
  std::map<std::string, std::vector<std::string>> offered;
  for (const auto& [name, caps] : plugins) {
    for (const auto& capability : caps.provides)
      offered[capability].push_back(name);
  }
  CapabilityMap result;
  for (const auto& [capability, providers] : offered) {
    // Only an undisputed capability gets an entry in providers, so a consumer of a disputed one is
    // later told that no plugin provides it.
    if (providers.size() == 1) {
      result.providers.emplace(capability, providers.front());
      continue;
    }
    for (const auto& provider : providers) {
      // A plugin in several conflicts keeps the error of the smallest capability name. It also
      // stays listed as provider of its undisputed capabilities.
      result.conflicts.emplace(
          provider, base::Errorf("capability conflict: '{}' provided by multiple plugins: {}",
                                 capability, base::FormatV(providers)));
    }
  }
  return result;
}

DependencyGraphResult buildDependencyGraph(const CapabilityTable& candidates,
                                           const CapabilityMap& capabilities) {
  DependencyGraphResult result;
  // All candidates enter the graph before any check, so a provider later in name order is not
  // mistaken for a dropped one.
  for (const auto& [name, caps] : candidates)
    result.graph.emplace(name, std::vector<std::string>{});
  bool dropped = true;
  // A drop can invalidate a plugin already passed. If "a" needs "b" and "b" needs something
  // missing, the first pass keeps "a" and drops "b", the second drops "a", and the third changes
  // nothing.
  while (dropped) {
    dropped = false;
    for (auto it = result.graph.begin(); it != result.graph.end();) {
      const auto& name = it->first;
      std::vector<std::string> deps;
      std::optional<base::Error> unmet;
      for (const auto& capability : candidates.at(name).requires_) {
        auto provider = capabilities.providers.find(capability);
        if (provider == capabilities.providers.end()) {
          unmet = base::Errorf("requires capability '{}' but no plugin provides it", capability);
          break;
        }
        if (!result.graph.contains(provider->second)) {
          unmet = base::Errorf(
              "requires capability '{}' (provided by '{}') but '{}' not in plugin list", capability,
              provider->second, provider->second);
          break;
        }
        deps.push_back(provider->second);
      }
      if (unmet) {
        // The error must be stored before the erase, because name refers to the key inside the
        // erased node.
        result.errors.emplace(name, *unmet);
        it = result.graph.erase(it);
        dropped = true;
      } else {
        it->second = std::move(deps);
        ++it;
      }
    }
  }
  return result;
}

// The dependencies must be nodes of the graph themselves; one that is not would never become
// ready, and the sort would fail as for a cycle.
base::Result<std::vector<std::string>> topologicalSort(const DependencyGraph& graph) {
  std::map<std::string, size_t> pending;
  std::set<std::string> ready;
  for (const auto& [name, deps] : graph) {
    pending[name] = deps.size();
    if (deps.empty()) ready.insert(name);
  }
  std::vector<std::string> order;
  while (!ready.empty()) {
    std::string next = *ready.begin();
    ready.erase(ready.begin());
    order.push_back(next);
    for (const auto& [name, deps] : graph) {
      for (const auto& dep : deps) {
        // Counts edges, not distinct providers: a provider listed twice adds two to pending and is
        // subtracted twice here.
        if (dep == next && --pending[name] == 0) ready.insert(name);
      }
    }
  }
  // Plugins on a cycle or behind one never reach zero, so they are absent from the order.
  if (order.size() != graph.size()) {
    return base::Fail(base::Error("circular dependency detected"));
  }
  return order;
}

std::vector<std::string> findCycle(const DependencyGraph& graph) {
  std::set<std::string> visited;
  std::set<std::string> on_path;
  std::map<std::string, std::string> reached_from;
  std::vector<std::string> cycle;
  // A depth-first search; the lambda receives itself as an argument because it cannot name itself.
  auto visit = [&](auto& self, const std::string& name) -> bool {
    visited.insert(name);
    on_path.insert(name);
    auto node = graph.find(name);
    if (node != graph.end()) {
      for (const auto& dep : node->second) {
        // Tested before visited, since the nodes on the path are visited too and the cycle would
        // otherwise be passed over.
        if (on_path.contains(dep)) {
          cycle.push_back(dep);
          // Walks back from the current node. For a to b to c to a, the search stands at "c" and
          // finds "a", giving a, c, b, a. A self-dependency skips the loop and gives a, a.
          for (std::string at = name; at != dep; at = reached_from[at])
            cycle.push_back(at);
          cycle.push_back(dep);
          return true;
        }
        if (visited.contains(dep)) continue;
        reached_from[dep] = name;
        if (self(self, dep)) return true;
      }
    }
    // Off the path but still visited, so reaching this node by a second route is not taken for a
    // cycle.
    on_path.erase(name);
    return false;
  };
  for (const auto& [name, deps] : graph) {
    if (!visited.contains(name) && visit(visit, name)) break;
  }
  return cycle;
}

std::optional<base::Error> firstGraphError(const PluginErrors& errors) {
  if (errors.empty()) return std::nullopt;
  const auto& [name, error] = *errors.begin();
  return base::Wrapf(error, "running plugin dependency graph for {}", name);
}

base::Result<StartOrder> computePluginStartOrder(const CapabilityTable& plugins,
                                                 const logging::Logger& logger) {
  StartOrder result;
  CapabilityMap capabilities = buildCapabilityMap(plugins);
  result.skipped = capabilities.conflicts;
  CapabilityTable candidates = Without(plugins, result.skipped);
  DependencyGraphResult built = buildDependencyGraph(candidates, capabilities);
  Merge(result.skipped, std::move(built.errors));
  std::vector<std::string> isolated = TakeIsolated(built.graph);
  auto sorted = topologicalSort(built.graph);
  if (!sorted) {
    std::vector<std::string> cycle = findCycle(built.graph);
    if (cycle.empty()) {
      return base::Fail(base::Error("circular dependency detected but could not identify cycle"));
    }
    logger.Error("circular dependency detected", "cycle", cycle);
    PluginErrors members;
    // The closed path names its first plugin twice; emplace ignores the repeat.
    for (const auto& member : cycle) {
      members.emplace(member, base::Errorf("circular dependency: {}", base::FormatV(cycle)));
    }
    // The dependents of the cycle lose their providers: rebuilding drops them with the reason.
    candidates = Without(Without(candidates, result.skipped), members);
    Merge(result.skipped, std::move(members));
    // The capability map is the old one on purpose: it still names the cycle's members as
    // providers, so their dependents are reported with the missing provider's name.
    built = buildDependencyGraph(candidates, capabilities);
    Merge(result.skipped, std::move(built.errors));
    // Taken anew, as a provider that only the cycle needed is isolated now.
    isolated = TakeIsolated(built.graph);
    sorted = topologicalSort(built.graph);
    if (!sorted) {
      return base::Fail(
          base::Wrap(sorted.error(), "dependency resolution failed after removing cycle"));
    }
  }
  result.order = std::move(*sorted);
  result.order.insert(result.order.end(), isolated.begin(), isolated.end());
  return result;
}

}  // namespace belmoric::plugin_manager
