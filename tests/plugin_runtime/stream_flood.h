#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/testing/thread_census.h"
#include "tests/agent_process/agent_process.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests::plugin_runtime {

// What /proc tells of the agent process.
long ResidentMiB(pid_t pid);
long OpenDescriptors(pid_t pid);
// The soft and the hard limit on open descriptors.
std::optional<std::pair<long, long>> OpenFileLimitOf(pid_t pid);

// The most threads of a process seen over a stretch of time: in all, its own, and of each of
// gRPC's pools, each the most of any one look.
struct ThreadPeaks {
  long total = 0;
  long own = 0;
  std::map<std::string, long, std::less<>> grpc;

  void Add(const base::testing::ThreadCensus& census);
  long Grpc(std::string_view name) const;
  // The most of each pool, added up.
  long GrpcSum() const;
};

// The last transcript line of step `op` of the test plugin `name`; empty when there is none.
std::optional<nlohmann::json> LastStep(const PluginAgent& agent, const std::string& name,
                                       const std::string& op);

// The agent's record of a test plugin's "stderr-json msg=<msg>" line.
std::string PluginSaid(const std::string& name, const std::string& msg);

// Waits until `name` has said `msg`, giving `sample` the agent's pid every 100 ms meanwhile; false
// when `limit` passed first.
bool SampleUntil(AgentProcess& run, const std::string& name, const std::string& msg,
                 std::chrono::milliseconds limit, const std::function<void(pid_t)>& sample);

// Plugin "flood" opens streaming calls by the thousand and holds them open, while plugin "victim"
// times requests to the agent on its RPC stream, before and during the flood, with the agent's
// threads watched all along.
class StreamFlood {
 public:
  struct Size {
    int rpc_streams = 2500;
    int receive_streams = 1000;
    int stream_bridges = 1000;
    // Unary CreateStream calls made at once beside them.
    int create_calls = 0;
    // The victim's requests in each of its two rounds.
    int requests = 200;
    // How many of the flood's calls the agent is expected to keep open (one RPC stream, one
    // Receive stream, a full set of stream bridges): the flood is measured once that few are
    // open, and no more than one RPC stream, one Receive stream and that many bridges, or after
    // a minute. On a loaded machine the refusals reach the plugin late: the total alone can be
    // reached while refused calls of one kind have not yet ended.
    int open_at_most = 5;
    int bridges_open_at_most = 3;
  };

  explicit StreamFlood(Size size);
  ~StreamFlood();

  // Starts the agent and waits for the victim's idle round: false, with `why`, when it fails.
  bool Start(std::string& why);
  // Floods and waits for the victim's second round.
  bool Flood(std::string& why);
  // Lets the flood go and stops the agent; its exit code.
  std::optional<int> Stop();

  AgentProcess& run() { return *run_; }
  const base::testing::ThreadCensus& idle_threads() const { return idle_threads_; }
  const ThreadPeaks& peak_threads() const { return peak_threads_; }
  // The victim's "latency" outcomes, and the flooding plugin's "flood-streams" one.
  const nlohmann::json& idle_latency() const { return idle_latency_; }
  const nlohmann::json& flooded_latency() const { return flooded_latency_; }
  const nlohmann::json& streams() const { return streams_; }

 private:
  PluginAgent agent_;
  std::unique_ptr<AgentProcess> run_;
  base::testing::ThreadCensus idle_threads_;
  ThreadPeaks peak_threads_;
  nlohmann::json idle_latency_;
  nlohmann::json flooded_latency_;
  nlohmann::json streams_;
};

}  // namespace belmoric::tests::plugin_runtime
