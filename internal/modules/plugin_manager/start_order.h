#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_manager {

// What ordering needs to know of one plugin: the capabilities it offers and those it needs, the
// latter in the order its metadata lists them.
struct PluginCapabilities {
  std::vector<std::string> provides{};
  std::vector<std::string> requires_{};
};

using CapabilityTable = std::map<std::string, PluginCapabilities>;
using PluginErrors = std::map<std::string, base::Error>;
// Plugin name to the names of the providers of its requirements, in requirement order.
using DependencyGraph = std::map<std::string, std::vector<std::string>>;

struct CapabilityMap {
  // Capability to its single provider.
  std::map<std::string, std::string> providers;
  // Every provider of a capability that two or more plugins offer.
  PluginErrors conflicts;
};
CapabilityMap buildCapabilityMap(const CapabilityTable& plugins);

struct DependencyGraphResult {
  DependencyGraph graph;
  PluginErrors errors;
};
// Drops, until none is left, every candidate with a requirement that no remaining candidate
// meets: the dependents of a dropped plugin are dropped too, so whatever stays can be ordered
// unless it holds a cycle.
DependencyGraphResult buildDependencyGraph(const CapabilityTable& candidates,
                                           const CapabilityMap& capabilities);

// Kahn's method, the smallest ready name first: the lexicographically smallest order in which
// every plugin follows all of its providers. Fails with "circular dependency detected".
base::Result<std::vector<std::string>> topologicalSort(const DependencyGraph& graph);

// One cycle of the graph as a closed path ("a", "c", "b", "a"); empty when the graph has none.
std::vector<std::string> findCycle(const DependencyGraph& graph);

// None for an empty map; else the error of the byte-wise smallest plugin name, as
// "running plugin dependency graph for <name>: <error>".
std::optional<base::Error> firstGraphError(const PluginErrors& errors);

struct StartOrder {
  std::vector<std::string> order;
  PluginErrors skipped;
};
// The plugins with relations in dependency order, then the isolated ones by name. Plugins that
// conflict, miss a provider or sit on a cycle (at most one cycle is removed) are skipped with
// their reason.
base::Result<StartOrder> computePluginStartOrder(const CapabilityTable& plugins,
                                                 const logging::Logger& logger);

}  // namespace belmoric::plugin_manager
