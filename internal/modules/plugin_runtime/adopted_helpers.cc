#include "internal/modules/plugin_runtime/adopted_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <optional>

#include "internal/process/orphan_reaper.h"
#include "internal/process/own_children.h"
#include "internal/process/process_stat.h"

namespace belmoric::plugin_runtime {
namespace {

// Deeper than any line of processes a plugin builds; a walk that gets this far is given up.
constexpr int kMaxDepth = 1024;

// The process at the top of the line of `stat` below the agent: the one whose parent the agent
// is. None when the line leads elsewhere (to init, another subreaper) or cannot be followed.
std::optional<process::ProcessStat> topBelow(pid_t agent, process::ProcessStat stat) {
  for (int depth = 0; stat.ppid != agent; ++depth) {
    if (stat.ppid <= 1 || depth == kMaxDepth) return std::nullopt;
    auto parent = process::ReadProcessStat(stat.ppid);
    if (!parent) return std::nullopt;
    stat = *parent;
  }
  return stat;
}

bool running(pid_t pid) {
  auto stat = process::ReadProcessStat(pid);
  return stat && !stat->ended();
}

}  // namespace

process::ProcessTest adoptedHelpersOf(pid_t leader, std::uint64_t leader_start) {
  // Without the plugin's start nothing can be told to have come from it.
  if (!process::AdoptsOrphans() || leader_start == 0) {
    return [](const process::ProcessStat&) { return false; };
  }
  return [leader, leader_start, agent = ::getpid()](const process::ProcessStat& stat) {
    // Nothing started before the plugin comes from it.
    if (stat.start_time < leader_start) return false;
    const auto top = topBelow(agent, stat);
    if (!top || top->pid == leader || top->start_time < leader_start) return false;
    const auto own = process::OwnChildren();
    // A child the agent started itself: a plugin (whose line is its own) or one of the agent's
    // commands.
    if (std::ranges::any_of(
            own, [&](const process::OwnChild& child) { return child.pid == top->pid; })) {
      return false;
    }
    return std::ranges::none_of(own, [&](const process::OwnChild& child) {
      return child.pid != leader && child.start_time <= top->start_time && running(child.pid);
    });
  };
}

}  // namespace belmoric::plugin_runtime
