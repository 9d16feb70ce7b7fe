/*
 * Measures how one scripted test plugin fares while another floods the agent with streaming calls.
 * The constructor writes both scripts; Start, Flood and Stop then go in that order, as Start
 * creates the process the other two use. The plugins are steered by files they wait for (start,
 * go, done) and answer with messages the agent logs, after which LastStep reads their figures from
 * the transcripts.
 */
#include "tests/plugin_runtime/stream_flood.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

namespace belmoric::tests::plugin_runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10min;

std::string LatencyStep(int requests) {
  return "latency exchange=plugin.v1.control method=get_running_plugins count=" +
         std::to_string(requests) + "\n";
}

// An error ends the count instead of throwing: a directory that cannot be opened gives 0.
long EntriesOf(const std::filesystem::path& dir) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
       it.increment(error)) {
    ++count;
  }
  return count;
}

}  // namespace

long OpenDescriptors(pid_t pid) {
  return EntriesOf("/proc/" + std::to_string(pid) + "/fd");
}

std::optional<std::pair<long, long>> OpenFileLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kRow = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(kRow)) continue;
    // A row of "Max open files 1024 4096 files" gives {1024, 4096}. A limit of "unlimited" does
    // not parse, and the result is then empty.
    std::istringstream values(line.substr(kRow.size()));
    long soft = 0;
    long hard = 0;
    if (values >> soft >> hard) return std::pair{soft, hard};
  }
  return std::nullopt;
}

long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The row is in kB, and stol stops at the unit. The division rounds down: 2047 kB gives 1.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

void ThreadPeaks::Add(const base::testing::ThreadCensus& census) {
  total = std::max(total, census.Total());
  own = std::max(own, census.Own());
  for (std::string_view name : base::testing::kGrpcThreadNames) {
    long& most = grpc[std::string(name)];
    most = std::max(most, census.Named(name));
  }
}

long ThreadPeaks::Grpc(std::string_view name) const {
  const auto found = grpc.find(name);
  return found == grpc.end() ? 0 : found->second;
}

// An upper bound, since the pools may peak in different looks: 3 and 1, then 1 and 4, add up to 7
// though neither look had more than 5.
long ThreadPeaks::GrpcSum() const {
  long sum = 0;
  for (const auto& [name, most] : grpc)
    sum += most;
  return sum;
}

std::optional<nlohmann::json> LastStep(const PluginAgent& agent, const std::string& name,
                                       const std::string& op) {
  std::optional<nlohmann::json> found;
  for (const auto& step : JsonLines(agent.VersionDir(name) + "/testplugin.transcript")) {
    // Later lines replace earlier ones, so the same query for the victim's latency gives the idle
    // round in Start and the second round at the end of Flood.
    if (step["op"] == op) found = step;
  }
  return found;
}

std::string PluginSaid(const std::string& name, const std::string& msg) {
  return "[INFO] " + msg + " component=" + name;
}

bool SampleUntil(AgentProcess& run, const std::string& name, const std::string& msg,
                 std::chrono::milliseconds limit, const std::function<void(pid_t)>& sample) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Sampled before looking, so a message already there still gets one sample. The wait below
    // also sets the pace, and may overrun the deadline by one round.
    sample(run.pid());
    if (run.WaitForErr(PluginSaid(name, msg), 100ms)) return true;
  }
  return false;
}

StreamFlood::StreamFlood(Size size) {
  const std::string wait = " timeout_ms=600000\n";
  // The bridges that find a place each try to join their stream before they end, three at a
  // time: under ThreadSanitizer on a loaded machine the last of them ended after over two minutes.
  // The plugin waits for them up to five.
  agent_.InstallTestPlugin(
      "flood",
      RegisterAndReady("flood") + "await-file path=" + agent_.dir().File("start") + wait +
          "flood-streams rpc=" + std::to_string(size.rpc_streams) + " receive=" +
          std::to_string(size.receive_streams) + " bridge=" + std::to_string(size.stream_bridges) +
          " create=" + std::to_string(size.create_calls) +
          " open_at_most=" + std::to_string(size.open_at_most) + " limit_ms=300000" +
          " rpc_open_at_most=1 receive_open_at_most=1 bridge_open_at_most=" +
          std::to_string(size.bridges_open_at_most) +
          "\nstderr-json msg=flooded\nawait-file path=" + agent_.dir().File("done") + wait);
  // Both rounds use the one RPC stream opened before the flood, with the same count, so that their
  // figures compare.
  agent_.InstallTestPlugin(
      "victim", RegisterAndReady("victim") + "rpc-open\n" + LatencyStep(size.requests) +
                    "stderr-json msg=idle\nawait-file path=" + agent_.dir().File("go") + wait +
                    LatencyStep(size.requests) + "stderr-json msg=measured\n");
  agent_.Configure({"flood", "victim"});
}

StreamFlood::~StreamFlood() = default;

bool StreamFlood::Start(std::string& why) {
  // The program is not movable: made in place from Serve's result.
  run_.reset(new AgentProcess(agent_.Serve()));
  // The flood is awaited only up to its registration: its script then stops at the start file, so
  // the idle round runs without its streams.
  if (!run_->WaitForErr("plugin registered plugin_id=flood.", kWait) ||
      !run_->WaitForErr(PluginSaid("victim", "idle"), kWait)) {
    why = "the plugins did not start:\n" + run_->Err();
    return false;
  }
  idle_threads_ = base::testing::ThreadCensus::Of(run_->pid());
  idle_latency_ = LastStep(agent_, "victim", "latency").value_or(nlohmann::json());
  return true;
}

bool StreamFlood::Flood(std::string& why) {
  const auto sample = [this](pid_t pid) {
    peak_threads_.Add(base::testing::ThreadCensus::Of(pid));
  };
  agent_.dir().Write("start", "");
  if (!SampleUntil(*run_, "flood", "flooded", kWait, sample)) {
    why = "the flood did not end:\n" + run_->Err();
    return false;
  }
  // Written only after the flood has reported, so the second round falls wholly within it; the
  // flood plugin stays until Stop writes done.
  agent_.dir().Write("go", "");
  if (!SampleUntil(*run_, "victim", "measured", kWait, sample)) {
    why = "the victim's requests did not end:\n" + run_->Err();
    return false;
  }
  flooded_latency_ = LastStep(agent_, "victim", "latency").value_or(nlohmann::json());
  const auto flooded = LastStep(agent_, "flood", "flood-streams");
  streams_ = flooded ? (*flooded)["streams"] : nlohmann::json();
  return true;
}

std::optional<int> StreamFlood::Stop() {
  agent_.dir().Write("done", "");
  // By default SIGTERM would kill the process and leave no exit code, so it is sent only once the
  // process catches it.
  if (!run_->WaitUntilCaught({SIGTERM}, kWait) || !run_->Signal(SIGTERM)) return std::nullopt;
  return run_->WaitForExit(kWait);
}

}  // namespace belmoric::tests::plugin_runtime
