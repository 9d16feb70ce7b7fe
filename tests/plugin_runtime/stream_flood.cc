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

long ThreadCount(pid_t pid) {
  return EntriesOf("/proc/" + std::to_string(pid) + "/task");
}

long OpenDescriptors(pid_t pid) {
  return EntriesOf("/proc/" + std::to_string(pid) + "/fd");
}

std::optional<std::pair<long, long>> OpenFileLimitOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  constexpr std::string_view kRow = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(kRow)) continue;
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
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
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

std::optional<long> PeakUntil(AgentProcess& run, const std::string& name, const std::string& msg,
                              std::chrono::milliseconds limit,
                              const std::function<long(pid_t)>& measure) {
  long peak = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    peak = std::max(peak, measure(run.pid()));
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
  idle_threads_ = ThreadCount(run_->pid());
  idle_latency_ = LastStep(agent_, "victim", "latency").value_or(nlohmann::json());
  return true;
}

bool StreamFlood::Flood(std::string& why) {
  agent_.dir().Write("start", "");
  const auto flooding = PeakUntil(*run_, "flood", "flooded", kWait, ThreadCount);
  if (!flooding) {
    why = "the flood did not end:\n" + run_->Err();
    return false;
  }
  agent_.dir().Write("go", "");
  const auto measuring = PeakUntil(*run_, "victim", "measured", kWait, ThreadCount);
  if (!measuring) {
    why = "the victim's requests did not end:\n" + run_->Err();
    return false;
  }
  peak_threads_ = std::max(*flooding, *measuring);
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
