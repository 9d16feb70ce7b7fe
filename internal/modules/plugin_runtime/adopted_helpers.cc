#include "internal/modules/plugin_runtime/adopted_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/modules/plugin_runtime/runtime_options.h"
#include "internal/process/orphan_reaper.h"
#include "internal/process/own_children.h"
#include "internal/process/process_stat.h"

namespace belmoric::plugin_runtime {
namespace {

// Deeper than any line of processes a plugin builds; a walk that gets this far is given up.
constexpr int kMaxDepth = 1024;

struct Plugin {
  pid_t leader;
  std::uint64_t leader_start;
  std::string mark;
};

// The selection over one listing. Each process's mark is read once, and only for the lines that
// came to the agent.
class Selection {
 public:
  Selection(const Plugin& plugin, const std::vector<process::ProcessStat>& listing)
      : plugin_(plugin), agent_(::getpid()) {
    for (const process::ProcessStat& stat : listing)
      listed_.emplace(stat.pid, stat);
    for (const process::OwnChild& child : process::OwnChildren()) {
      own_.emplace(child.pid, child.start_time);
      auto found = listed_.find(child.pid);
      if (child.pid != plugin_.leader && found != listed_.end() && !found->second.ended())
        running_.push_back(child.start_time);
    }
  }

  bool operator()(const process::ProcessStat& stat) {
    // Nothing started before the plugin comes from it.
    if (stat.start_time < plugin_.leader_start) return false;
    // The line from the process up to the top below the agent.
    std::vector<const process::ProcessStat*> line{&stat};
    for (int depth = 0; line.back()->ppid != agent_; ++depth) {
      const pid_t parent = line.back()->ppid;
      auto found = listed_.find(parent);
      if (parent <= 1 || depth == kMaxDepth || found == listed_.end()) return false;
      line.push_back(&found->second);
    }
    const process::ProcessStat& top = *line.back();
    // The plugin's own process (its children came up to the agent when it ended), or a line
    // below a child of the agent's own.
    if (top.pid == plugin_.leader || own_.contains(top.pid)) return false;
    for (const process::ProcessStat* member : line) {
      if (const std::optional<std::string>& mark = markOf(*member)) return *mark == plugin_.mark;
    }
    return top.start_time >= plugin_.leader_start &&
           std::ranges::none_of(running_,
                                [&](std::uint64_t start) { return start <= top.start_time; });
  }

 private:
  // The mark in the environment of a listed process; none when it has none or it cannot be read.
  const std::optional<std::string>& markOf(const process::ProcessStat& stat) {
    auto found = marks_.find(stat.pid);
    if (found != marks_.end()) return found->second;
    auto read = process::ReadEnvironmentValue(stat.pid, kInstanceEnvironmentName);
    return marks_.emplace(stat.pid, read ? *read : std::nullopt).first->second;
  }

  const Plugin& plugin_;
  const pid_t agent_;
  std::unordered_map<pid_t, process::ProcessStat> listed_;
  // The agent's own children, by pid, with their starts.
  std::unordered_map<pid_t, std::uint64_t> own_;
  // The starts of those still running, the plugin's own process left out.
  std::vector<std::uint64_t> running_;
  std::unordered_map<pid_t, std::optional<std::string>> marks_;
};

}  // namespace

process::ListingTest adoptedHelpersOf(pid_t leader, std::uint64_t leader_start, std::string mark) {
  // Without the plugin's start nothing can be told to have come from it.
  if (!process::AdoptsOrphans() || leader_start == 0) {
    return [](const std::vector<process::ProcessStat>&) -> process::ProcessTest {
      return [](const process::ProcessStat&) { return false; };
    };
  }
  auto plugin = std::make_shared<const Plugin>(Plugin{leader, leader_start, std::move(mark)});
  return [plugin](const std::vector<process::ProcessStat>& listing) -> process::ProcessTest {
    auto selection = std::make_shared<Selection>(*plugin, listing);
    return [plugin, selection](const process::ProcessStat& stat) { return (*selection)(stat); };
  };
}

}  // namespace belmoric::plugin_runtime
