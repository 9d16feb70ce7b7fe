#include "tests/plugin_runtime/stream_flood.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace belmoric::tests::plugin_runtime {

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10min;

std::string LatencyStep(int requests) {
  return "latency exchange=plugin.v1.control method=get_running_plugins count=" +
         std::to_string(requests) + "\n";
}

}  // namespace

long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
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

void ThreadPeaks::Merge(const ThreadPeaks& other) {
  total = std::max(total, other.total);
  own = std::max(own, other.own);
  for (const auto& [name, most] : other.grpc)
    grpc[name] = std::max(grpc[name], most);
}

long ThreadPeaks::Grpc(std::string_view name) const {
  const auto found = grpc.find(name);
  return found == grpc.end() ? 0 : found->second;
}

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
    if (step["op"] == op) found = step;
  }
  return found;
}

std::string PluginSaid(const std::string& name, const std::string& msg) {
  return "[INFO] " + msg + " component=" + name;
}

std::optional<ThreadPeaks> PeakThreadsUntil(AgentProcess& run, const std::string& name,
                                            const std::string& msg,
                                            std::chrono::milliseconds limit) {
  ThreadPeaks peak;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    peak.Add(base::testing::ThreadCensus::Of(run.pid()));
    if (run.WaitForErr(PluginSaid(name, msg), 100ms)) return peak;
  }
  return std::nullopt;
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
  agent_.dir().Write("start", "");
  const auto flooding = PeakThreadsUntil(*run_, "flood", "flooded", kWait);
  if (!flooding) {
    why = "the flood did not end:\n" + run_->Err();
    return false;
  }
  agent_.dir().Write("go", "");
  const auto measuring = PeakThreadsUntil(*run_, "victim", "measured", kWait);
  if (!measuring) {
    why = "the victim's requests did not end:\n" + run_->Err();
    return false;
  }
  peak_threads_ = *flooding;
  peak_threads_.Merge(*measuring);
  flooded_latency_ = LastStep(agent_, "victim", "latency").value_or(nlohmann::json());
  const auto flooded = LastStep(agent_, "flood", "flood-streams");
  streams_ = flooded ? (*flooded)["streams"] : nlohmann::json();
  return true;
}

std::optional<int> StreamFlood::Stop() {
  agent_.dir().Write("done", "");
  if (!run_->WaitUntilCaught({SIGTERM}, kWait) || !run_->Signal(SIGTERM)) return std::nullopt;
  return run_->WaitForExit(kWait);
}

}  // namespace belmoric::tests::plugin_runtime
