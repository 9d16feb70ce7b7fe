// A plugin's unary Publish through the deployed path (the real `belmoric-agent serve` on a
// temporary development-like installation, which starts the plugin and speaks yamux with it on
// its stdio) against the same calls from the same plugin program over a raw socketpair to a gRPC
// server in this process, built as the agent builds its own (ConfigurePluginServerBuilder, the
// plugin service on a bus), and over a relayed path between the same two: the plugin's stdio
// pipes with a PlainRelay on each side, one blocking thread per direction and no yamux, the least
// that relaying through the plugin's stdio costs. All are two processes; the plugin times its
// calls on its own side. Prints the relayed and deployed paths as multiples of the raw pair for
// 64 B, 1 KiB and 64 KiB payloads (the goal is the deployed path within 1.3x); then, per call, what
// the scheduler counted for the threads of each side in the same rounds (time on a processor, time
// waiting for one, turns on one), which tells the cost of the path from the cost of a busy machine;
// then the agent's threads and descriptors while the plugin holds 1000 more streams open, unused,
// against one stream (the goal is within 16 threads).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/quiet_plugin_runtime.h"
#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "bench/plugincall/plain_relay.h"
#include "internal/base/fd_hand_over.h"
#include "internal/base/unique_fd.h"
#include "internal/bus/v1/bus_test_support.h"
#include "internal/modules/plugin_runtime/session/serve_stdio.h"
#include "internal/modules/plugin_runtime/session/stream_budget.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "internal/plugin_host/server.h"
#include "internal/process/child_exit.h"
#include "internal/process/spawn.h"
#include "internal/rpc/rpc_manager.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;
using base::UniqueFd;

constexpr char kPlugin[] = "plugincall";
constexpr char kControlVariable[] = "PLUGINCALL_CONTROL_SOCKET";
// Calls per request to the plugin: enough that the control round trip between them is rare,
// few enough that a round of the largest payload stays short.
constexpr long kCallsPerRound = 16;
// Generous bounds for a loaded machine; a working run never waits them out.
constexpr auto kWait = 60s;
// The idle streams of the thread count, and how long their count is watched once they are open.
constexpr int kIdleStreams = 1000;
constexpr auto kSettle = 1s;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "plugincall_bench: %s\n", what.c_str());
  std::abort();
}

// False when `fd` did not become readable within `limit`.
bool WaitReadable(int fd, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&ready, 1, static_cast<int>(limit.count()));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// The benchmark's end of one plugin's control connection (see plugincall_plugin.cc).
class PluginControl {
 public:
  // Listens at `path` until the plugin has connected.
  explicit PluginControl(std::string path) : path_(std::move(path)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) Die("control socket path too long: " + path_);
    std::memcpy(address.sun_path, path_.data(), path_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 1) != 0) {
      Die("cannot listen at " + path_ + ": " + std::strerror(errno));
    }
  }

  const std::string& path() const { return path_; }

  // False when the plugin did not connect within `limit`.
  bool Accept(std::chrono::milliseconds limit) {
    if (!WaitReadable(listener_.get(), limit)) return false;
    connection_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    listener_.reset();
    return connection_.valid();
  }

  // The number in the plugin's "ok N" answer to `request`.
  long long Ask(const std::string& request) {
    const std::string line = request + "\n";
    if (::send(connection_.get(), line.data(), line.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(line.size())) {
      Die("the plugin's control connection failed");
    }
    std::string answer;
    for (;;) {
      if (const std::size_t end = answer.find('\n'); end != std::string::npos) {
        answer.resize(end);
        break;
      }
      char chunk[256];
      if (!WaitReadable(connection_.get(), kWait)) Die("no answer from the plugin to " + request);
      const ssize_t n = ::read(connection_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("the plugin ended its control connection");
      answer.append(chunk, static_cast<std::size_t>(n));
    }
    if (!answer.starts_with("ok ")) Die("the plugin answered " + request + " with: " + answer);
    return std::stoll(answer.substr(3));
  }

  // Ends the connection: the plugin ends its run.
  void Close() { connection_.reset(); }

 private:
  std::string path_;
  UniqueFd listener_;
  UniqueFd connection_;
};

// The two processes of a path and the control connection of its plugin.
struct Path {
  PluginControl* control;
  // The agent, or this process for the raw and relayed paths (whose benchmark thread is left out
  // of its counts: it only talks to the plugin's control connection).
  pid_t host;
  pid_t plugin;
};

// The agent program on its own installation in a temporary directory, as `make run` has it (every
// path inside, nothing of the system's), with the plugin installed and started at autostart.
class DeployedPath {
 public:
  DeployedPath() : control_(agent_.dir().File("control.sock")), process_(Install()) {
    ::unsetenv(kControlVariable);
    if (!control_.Accept(kWait)) {
      process_.Signal(SIGTERM);
      process_.WaitForExit(kWait);
      Die("the plugin did not start under the agent; its standard error:\n" + process_.Err() +
          "\nits records:\n" + agent_.dir().Read("log/records.log"));
    }
    plugin_pid_ = static_cast<pid_t>(control_.Ask("pid"));
  }

  ~DeployedPath() {
    control_.Close();
    process_.Signal(SIGTERM);
    if (!process_.WaitForExit(kWait)) std::fprintf(stderr, "the agent did not stop in time\n");
  }

  Path path() { return {&control_, process_.pid(), plugin_pid_}; }
  pid_t agent_pid() const { return process_.pid(); }
  PluginControl& control() { return control_; }

 private:
  // Installs the plugin, writes the settings and starts the agent on them.
  tests::AgentProcess Install() {
    agent_.InstallEntrypoint(kPlugin, "", 0);
    std::filesystem::create_symlink(PLUGINCALL_PLUGIN_PATH, agent_.VersionDir(kPlugin) + "/plugin");
    agent_.Configure({kPlugin});
    // The records go to a file, at the level of the development settings: nobody reads the
    // program's standard error while it is measured.
    agent_.dir().Write("etc/belmoric-settings.conf",
                       "[agent]\nplugins = [\"" + std::string(kPlugin) +
                           "\"]\n[logging]\nlevel = \"info\"\n[[logging.outputs]]\ntype = "
                           "\"file\"\npath = \"" +
                           agent_.dir().File("log/records.log") + "\"\n");
    // The agent hands its environment down to its plugins; the constructor takes the setting
    // away again once the agent has started.
    ::setenv(kControlVariable, control_.path().c_str(), 1);
    return agent_.Serve();
  }

  tests::plugin_runtime::PluginAgent agent_;
  PluginControl control_;
  tests::AgentProcess process_;
  pid_t plugin_pid_ = -1;
};

// How the same plugin program, started by this process, reaches a plugin server of this process.
enum class LocalLink {
  // Straight over a socketpair: the baseline.
  kRaw,
  // Over the plugin's standard input and output, with a PlainRelay in each process between the
  // pipes and the socket that gRPC has: what any relay of the connection through the plugin's
  // stdio costs at least, without yamux.
  kRelayed,
};

// The bus of this process's plugin servers: its in-process addresses are the process's, so there
// is one for all of them.
class LocalBus {
 public:
  LocalBus() {
    auto made = bus::v1::NewBus(&config_);
    if (!made) Die("bus: " + made.error().Message());
    bus_ = std::shared_ptr<core::MessageBus>(std::move(*made));
    rpc_ = rpc::NewRpcManager(bus_, &config_, {10s, 10s});
    if (!rpc_) Die("rpc manager set-up failed");
  }
  ~LocalBus() {
    rpc_.reset();
    (void)bus_->Close();
  }

  const std::shared_ptr<core::MessageBus>& bus() const { return bus_; }
  const std::shared_ptr<rpc::RpcManager>& rpc() const { return rpc_; }

 private:
  bus::v1::testing::FakeAgentConfig config_{0};
  std::shared_ptr<core::MessageBus> bus_;
  std::shared_ptr<rpc::RpcManager> rpc_;
};

// A plugin server of this process, built as the agent builds its own (ConfigurePluginServerBuilder,
// the plugin service on the bus), and the plugin program connected to it.
class LocalPath {
 public:
  LocalPath(LocalLink link, const LocalBus& bus, const std::string& plugin_id)
      : control_(dir_.File("control.sock")) {
    auto service = plugin_host::NewPluginGRPCServer(
        plugin_id, kOtp, bus.bus(), bus.rpc(), 0, std::make_shared<QuietPluginRuntime>(),
        std::make_shared<plugin_host::RegistrationResultQueue>(), std::make_shared<base::Signal>());
    if (!service) Die("plugin service set-up failed");
    service_ = *service;
    grpc::ServerBuilder builder;
    plugin_host::ConfigurePluginServerBuilder(builder);
    builder.RegisterService(service_.get());
    server_ = builder.BuildAndStart();
    if (!server_) Die("the plugin server did not start");

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Die("socketpair");
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    // The server takes its end over.
    grpc::AddInsecureChannelFromFd(server_.get(), base::HandOverFd(fds[0]));
    UniqueFd server_peer(fds[1]);
    std::vector<std::string> environment = process::CurrentEnvironment();
    environment.push_back(std::string("BELMORIC_AGENT_OTP=") + kOtp);
    environment.push_back(std::string(kControlVariable) + "=" + control_.path());
    process::SpawnOptions spawn{.path = PLUGINCALL_PLUGIN_PATH,
                                .environment = std::move(environment)};
    // The plugin's ends of its pipes, closed here once it has them.
    UniqueFd plugin_stdin;
    UniqueFd plugin_stdout;
    if (link == LocalLink::kRaw) {
      spawn.argv = {PLUGINCALL_PLUGIN_PATH, "--fd", "0"};
      spawn.stdin_fd = server_peer.get();
    } else {
      int to_plugin[2];
      int from_plugin[2];
      if (::pipe2(to_plugin, O_CLOEXEC) != 0) Die("pipe");
      plugin_stdin.reset(to_plugin[0]);
      if (::pipe2(from_plugin, O_CLOEXEC) != 0) Die("pipe");
      plugin_stdout.reset(from_plugin[1]);
      relay_ = std::make_unique<PlainRelay>(std::move(server_peer), UniqueFd(from_plugin[0]),
                                            UniqueFd(to_plugin[1]));
      spawn.argv = {PLUGINCALL_PLUGIN_PATH, "--relay"};
      spawn.stdin_fd = plugin_stdin.get();
      spawn.stdout_fd = plugin_stdout.get();
    }
    auto pid = process::Spawn(spawn);
    if (!pid) Die(pid.error().Message());
    plugin_pid_ = *pid;
    if (!control_.Accept(kWait)) Die("the local plugin did not connect");
  }

  ~LocalPath() {
    control_.Close();
    // The plugin's input ends with the relay's output; the relay's input ends once the plugin
    // has gone, killed if it does not go in time.
    if (relay_) relay_->Shutdown();
    auto exited = process::OpenPidfd(plugin_pid_);
    if (!exited || !WaitReadable(exited->get(), kWait)) ::kill(plugin_pid_, SIGKILL);
    (void)process::WaitForExit(plugin_pid_);
    relay_.reset();
    service_->Stop();
    server_->Shutdown(std::chrono::system_clock::now() + 5s);
    server_->Wait();
    server_.reset();
    service_.reset();
  }

  Path path() { return {&control_, ::getpid(), plugin_pid_}; }

 private:
  static constexpr char kOtp[] = "plugincall-otp";

  base::testing::TempDir dir_;
  PluginControl control_;
  std::shared_ptr<plugin_host::PluginGRPCServer> service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<PlainRelay> relay_;
  pid_t plugin_pid_ = -1;
};

// Made on first use and kept for every round: starting up is not what is measured.
std::unique_ptr<DeployedPath> deployed_path;
std::unique_ptr<LocalBus> local_bus;
std::unique_ptr<LocalPath> raw_path;
std::unique_ptr<LocalPath> relayed_path;

const LocalBus& Bus() {
  if (!local_bus) local_bus = std::make_unique<LocalBus>();
  return *local_bus;
}

Path Deployed() {
  if (!deployed_path) deployed_path = std::make_unique<DeployedPath>();
  return deployed_path->path();
}

Path Raw() {
  if (!raw_path)
    raw_path = std::make_unique<LocalPath>(LocalLink::kRaw, Bus(), "plugincall.Rw7xQ2pL");
  return raw_path->path();
}

Path Relayed() {
  if (!relayed_path)
    relayed_path = std::make_unique<LocalPath>(LocalLink::kRelayed, Bus(), "plugincall.Kq4mZ8vT");
  return relayed_path->path();
}

// What the scheduler counted for a thread (/proc/PID/task/TID/schedstat): time on a processor,
// time runnable but waiting for one, and how many times one was given to it (a wake-up, or a turn
// after being preempted).
struct SchedUse {
  double cpu_ns = 0;
  double wait_ns = 0;
  double runs = 0;

  SchedUse& operator+=(const SchedUse& other) {
    cpu_ns += other.cpu_ns;
    wait_ns += other.wait_ns;
    runs += other.runs;
    return *this;
  }
  SchedUse operator-(const SchedUse& other) const {
    return {cpu_ns - other.cpu_ns, wait_ns - other.wait_ns, runs - other.runs};
  }
};

// The threads of a process by id, but one.
using ThreadUse = std::map<std::string, SchedUse>;

ThreadUse ReadThreadUse(pid_t pid, pid_t left_out_thread) {
  ThreadUse threads;
  std::error_code error;
  const std::string left_out = std::to_string(left_out_thread);
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    const std::string id = it->path().filename();
    std::ifstream stat(it->path() / "schedstat");
    SchedUse thread;
    if (id != left_out && stat >> thread.cpu_ns >> thread.wait_ns >> thread.runs) {
      threads[id] = thread;
    }
  }
  return threads;
}

// What the threads alive at `after` used since `before`: all of it for those started in between.
// gRPC's server starts and ends threads of its own as it goes; what one that ended in between
// had used since `before` is not seen.
SchedUse UsedBetween(const ThreadUse& before, const ThreadUse& after) {
  SchedUse used;
  for (const auto& [id, now] : after) {
    auto then = before.find(id);
    used += then == before.end() ? now : now - then->second;
  }
  return used;
}

// Both processes of a path at one moment.
struct PathUse {
  ThreadUse host;
  ThreadUse plugin;
};

PathUse ReadPathUse(const Path& path) {
  return {ReadThreadUse(path.host, static_cast<pid_t>(::gettid())), ReadThreadUse(path.plugin, 0)};
}

constexpr const char* kUseCounters[] = {"host_cpu_ns",   "host_wait_ns",   "host_runs",
                                        "plugin_cpu_ns", "plugin_wait_ns", "plugin_runs"};

void BM_Publish(benchmark::State& state, Path (*open)()) {
  const Path path = open();
  const std::string request =
      "publish " + std::to_string(state.range(0)) + " " + std::to_string(kCallsPerRound);
  SchedUse host;
  SchedUse plugin;
  while (state.KeepRunningBatch(kCallsPerRound)) {
    const PathUse before = ReadPathUse(path);
    state.SetIterationTime(static_cast<double>(path.control->Ask(request)) * 1e-9);
    const PathUse after = ReadPathUse(path);
    host += UsedBetween(before.host, after.host);
    plugin += UsedBetween(before.plugin, after.plugin);
  }
  const double values[] = {host.cpu_ns,   host.wait_ns,   host.runs,
                           plugin.cpu_ns, plugin.wait_ns, plugin.runs};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    state.counters[kUseCounters[i]] =
        benchmark::Counter(values[i], benchmark::Counter::kAvgIterations);
  }
}

BENCHMARK_CAPTURE(BM_Publish, raw, &Raw)->Arg(64)->Arg(1024)->Arg(64 * 1024)->UseManualTime();
BENCHMARK_CAPTURE(BM_Publish, relayed, &Relayed)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseManualTime();
BENCHMARK_CAPTURE(BM_Publish, deployed, &Deployed)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseManualTime();

// Per call, what the scheduler counted for each side in the same rounds as the times: the time on
// a processor and the turns on one hardly depend on what else the machine runs, the wait for one
// does.
void PrintSchedUse(const RatioReporter& reporter) {
  std::printf("\n%-22s %9s %9s %9s %9s %9s %9s\n", "per call", "host cpu", "host wait", "host runs",
              "plug cpu", "plug wait", "plug runs");
  for (const std::string& kase : reporter.Cases()) {
    for (const char* impl : {"raw", "relayed", "deployed"}) {
      std::printf("%-22s", (kase + " " + impl).c_str());
      for (const char* counter : kUseCounters) {
        const double value = reporter.Counter(kase, impl, counter);
        std::printf(" %9.1f", std::string_view(counter).ends_with("_ns") ? value / 1000 : value);
      }
      std::printf("\n");
    }
  }
  std::printf(
      "(microseconds on a processor and waiting for one, and turns on one, of the threads of the\n"
      " host, the agent or this process's server and relay, and of the plugin; a thread that ends\n"
      " within a round of %ld calls is not seen)\n",
      kCallsPerRound);
}

// Entries of a directory under /proc/<pid>/.
std::size_t CountEntries(pid_t pid, const char* what) {
  std::size_t count = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

struct Footprint {
  std::size_t threads = 0;
  std::size_t descriptors = 0;
};

// The most threads and descriptors the agent had in a short watch of it: a thread that comes and
// goes in the steady state counts.
Footprint Watch(pid_t pid) {
  Footprint most;
  const auto until = std::chrono::steady_clock::now() + kSettle;
  do {
    most.threads = std::max(most.threads, CountEntries(pid, "task"));
    most.descriptors = std::max(most.descriptors, CountEntries(pid, "fd"));
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return most;
}

void PrintIdleStreams(DeployedPath& deployed) {
  const Footprint one = Watch(deployed.agent_pid());
  const long long refused = deployed.control().Ask("open-idle " + std::to_string(kIdleStreams));
  const Footprint many = Watch(deployed.agent_pid());
  std::printf("\n%-34s %12s %12s %8s\n", "agent, while the plugin holds", "1 stream", "+1000 idle",
              "more");
  std::printf("%-34s %12zu %12zu %+8lld\n", "threads", one.threads, many.threads,
              static_cast<long long>(many.threads) - static_cast<long long>(one.threads));
  std::printf("%-34s %12zu %12zu %+8lld\n", "descriptors", one.descriptors, many.descriptors,
              static_cast<long long>(many.descriptors) - static_cast<long long>(one.descriptors));
  std::printf(
      "(of the %d idle streams the agent reset %lld: by default it serves %zu at most per "
      "plugin)\n",
      kIdleStreams, refused,
      plugin_runtime::kDefaultPluginStreamDescriptors / plugin_runtime::kDescriptorsPerStream);
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // One reference to the library for the whole run, so that the raw path's server does not shut
  // it down and start it again.
  grpc_init();
  // A call crosses two processes and several threads in each, and each wake-up of a sleeping
  // processor costs as much as the rest of the call on a shared machine.
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  belmoric::bench::RatioReporter reporter(belmoric::bench::CaseThenImplSlot,
                                          {.baseline = "raw", .others = {"relayed", "deployed"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  std::printf("(goal: deployed within 1.3x of raw at every size; ns per call, median of rounds)\n");
  belmoric::bench::PrintSchedUse(reporter);
  if (belmoric::bench::deployed_path) {
    belmoric::bench::PrintIdleStreams(*belmoric::bench::deployed_path);
    std::printf("(goal: at most 16 more threads)\n");
  }
  std::fflush(stdout);
  belmoric::bench::raw_path.reset();
  belmoric::bench::relayed_path.reset();
  belmoric::bench::local_bus.reset();
  belmoric::bench::deployed_path.reset();
  benchmark::Shutdown();
  grpc_shutdown();
  return 0;
}
