#include "internal/agent/agent_main.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agent/signal_handling.h"
#include "internal/agent/test_support.h"
#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/unique_fd.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/core/exchanges.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/logger.h"
#include "internal/module/controller.h"
#include "internal/modules/builtin/builtin.h"
#include "internal/shared/stop_channels.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What the modules of one run did, in order.
class Journal {
 public:
  void Note(std::string entry) {
    base::MutexLock lock(mu_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Entries() const {
    base::MutexLock lock(mu_);
    return entries_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> entries_ BELMORIC_GUARDED_BY(mu_);
};

// A stand-in for one of the ten modules. It notes its start, its stop and the cancellation of
// the context it was started with, and keeps the bus for the test.
class FakeModule : public module::ConfigModule {
 public:
  FakeModule(std::string name, std::shared_ptr<Journal> journal)
      : name_(std::move(name)), journal_(std::move(journal)) {}

  std::string Name() const override { return name_; }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface>,
                       std::shared_ptr<core::RpcManagerInterface>) override {
    journal_->Note("start " + name);
    if (fail_start_) return base::Fail(*fail_start_);
    {
      base::MutexLock lock(mu_);
      bus_ = bus;
    }
    auto journal = journal_;
    ctx.Done().OnClose([journal, name] { journal->Note("context cancelled for " + name); });
    if (on_start_) return on_start_(*bus);
    return {};
  }
  base::Result<> StartWithVersion(const base::Context& ctx, const std::string& name,
                                  std::shared_ptr<core::MessageBus> bus,
                                  std::shared_ptr<const core::AgentConfigInterface> config,
                                  std::shared_ptr<core::RpcManagerInterface> rpc,
                                  const std::string& version) override {
    journal_->Note("version " + version);
    return Start(ctx, name, std::move(bus), std::move(config), std::move(rpc));
  }
  base::Result<> SetPluginVersion(const std::string&, const std::string&) override { return {}; }
  base::Result<> Stop() override {
    journal_->Note("stop " + name_);
    if (on_stop_) on_stop_();
    return {};
  }

  std::shared_ptr<core::MessageBus> Bus() const {
    base::MutexLock lock(mu_);
    return bus_;
  }

  std::optional<base::Error> fail_start_;
  std::function<base::Result<>(core::MessageBus&)> on_start_;
  std::function<void()> on_stop_;

 private:
  const std::string name_;
  const std::shared_ptr<Journal> journal_;
  mutable base::Mutex mu_;
  std::shared_ptr<core::MessageBus> bus_ BELMORIC_GUARDED_BY(mu_);
};

// Passes everything to the module it wraps and keeps the bus it was started with, so that a test
// can reach the bus of an agent that runs the real modules.
class BusKeepingModule final : public module::Module {
 public:
  explicit BusKeepingModule(module::ModulePtr inner) : inner_(std::move(inner)) {}

  std::string Name() const override { return inner_->Name(); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> config,
                       std::shared_ptr<core::RpcManagerInterface> rpc) override {
    {
      base::MutexLock lock(mu_);
      bus_ = bus;
    }
    return inner_->Start(ctx, name, std::move(bus), std::move(config), std::move(rpc));
  }
  base::Result<> Stop() override { return inner_->Stop(); }

  std::shared_ptr<core::MessageBus> Bus() const {
    base::MutexLock lock(mu_);
    return bus_;
  }

 private:
  const module::ModulePtr inner_;
  mutable base::Mutex mu_;
  std::shared_ptr<core::MessageBus> bus_ BELMORIC_GUARDED_BY(mu_);
};

// One line of the JSON log file.
struct LoggedRecord {
  std::string level;
  std::string msg;
  nlohmann::json attrs;
};

// Settings, modules and log file of one in-process run of the agent.
class AgentRun {
 public:
  enum class Modules { kFakes, kBuiltin };

  explicit AgentRun(Modules modules = Modules::kFakes) {
    if (modules == Modules::kBuiltin) {
      UseBuiltinModules();
    } else {
      for (std::string_view name : module::kStartOrder) {
        auto fake = std::make_shared<FakeModule>(std::string(name), journal_);
        modules_[std::string(name)] = fake;
        EXPECT_TRUE(registry_.Register(fake));
      }
    }
    options_.registry = &registry_;
    // A watch that ends early or late shows in the records; its deadline only ends a run that went
    // wrong, so a loaded machine never meets it.
    options_.plugin_monitoring = {.overall = 30s, .check_interval = 20ms, .request_timeout = 5s};
    options_.uninstall = {.search_path = dir_.File("no-tools"), .command_timeout = 5s};
    config_path_ = dir_.Write("etc/belmoric.conf",
                              "agent.plugin_dir = " + dir_.File("plugins") +
                                  "\ndatabase.db_file_path = " + dir_.File("data/db") + "\n");
    WriteOverride(
        "[logging]\nlevel = \"trace\"\nformat = \"json\"\n[[logging.outputs]]\n"
        "type = \"file\"\n[logging.outputs.config]\npath = \"" +
        LogPath() + "\"\n");
  }
  // A run configures the process's logging from its settings file; the next test starts from
  // the logging it had before.
  ~AgentRun() {
    tasks_.Wait();
    logging::SetDefault(previous_logger_);
    logging::SetGlobalFilterHandler(nullptr);
    logging::SetGlobalInterceptor(nullptr);
  }

  void WriteOverride(const std::string& text) { dir_.Write("etc/belmoric-settings.conf", text); }

  FakeModule& Module(std::string_view name) { return *modules_.at(std::string(name)); }
  // The bus of the running agent, as its modules were given it.
  std::shared_ptr<core::MessageBus> Bus() const {
    return bus_keeper_ ? bus_keeper_->Bus() : modules_.at("agent-core:agent-control")->Bus();
  }
  AgentRunOptions& Options() { return options_; }
  const base::testing::TempDir& Dir() const { return dir_; }
  std::vector<std::string> Journal() const { return journal_->Entries(); }
  std::string LogPath() const { return dir_.File("agent.log"); }

  base::Result<AgentEnd> RunToEnd(const std::string& version = "1.2.3.4") {
    return runAgentMain(config_path_, version, options_);
  }

  // Starts the agent on a task of its own and waits until it awaits its stop cause.
  void Start(const std::string& version = "1.2.3.4") {
    tasks_.Go("agent", [this, version] { result_ = RunToEnd(version); });
    ASSERT_TRUE(WaitForRecord("agent running, awaiting stop signal"))
        << "the agent did not start:\n"
        << dir_.Read("agent.log");
  }
  // Waits for the agent's return.
  base::Result<AgentEnd> Result() {
    tasks_.Wait();
    return result_;
  }

  std::vector<LoggedRecord> Records(std::string_view component = "agent-core") const {
    std::vector<LoggedRecord> records;
    std::ifstream in(LogPath());
    for (std::string line; std::getline(in, line);) {
      auto json = nlohmann::json::parse(line, nullptr, false);
      if (json.is_discarded() || json.value("component", "") != component) continue;
      LoggedRecord record{json.value("level", ""), json.value("msg", ""), json};
      records.push_back(std::move(record));
    }
    return records;
  }
  std::vector<std::string> Messages(std::string_view component = "agent-core") const {
    std::vector<std::string> messages;
    for (const LoggedRecord& record : Records(component))
      messages.push_back(record.msg);
    return messages;
  }
  std::optional<LoggedRecord> Find(std::string_view message,
                                   std::string_view component = "agent-core") const {
    for (LoggedRecord& record : Records(component)) {
      if (record.msg == message) return record;
    }
    return std::nullopt;
  }
  // Waits until the log file holds a record with this message; every write to the directory
  // wakes the wait, whose limit only guards against a hang. The watch is set before the first
  // look, so that no write between the two is missed.
  bool WaitForRecord(std::string_view message, std::chrono::milliseconds limit = 10s) const {
    base::UniqueFd writes(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!writes.valid() ||
        ::inotify_add_watch(writes.get(), dir_.path().c_str(), IN_CREATE | IN_MODIFY) < 0) {
      ADD_FAILURE() << "cannot watch " << dir_.path();
      return false;
    }
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (!Find(message)) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
      pollfd written{writes.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&written, 1, static_cast<int>(left.count())) == 0) return false;
      char events[4096];
      while (::read(writes.get(), events, sizeof events) > 0) {
      }
    }
    return true;
  }

 private:
  // The ten real modules; the signal relay, which serves no requests, is wrapped to keep the bus.
  void UseBuiltinModules() {
    ASSERT_TRUE(builtin::RegisterBuiltinModules(builtin_));
    for (std::string_view name : module::kStartOrder) {
      module::ModulePtr real = *builtin_.Get(std::string(name));
      if (name == "agent-core:signal-relay") {
        bus_keeper_ = std::make_shared<BusKeepingModule>(real);
        real = bus_keeper_;
      }
      ASSERT_TRUE(registry_.Register(real));
    }
  }

  const logging::Logger previous_logger_ = logging::Default();
  base::testing::TempDir dir_;
  std::string config_path_;
  std::shared_ptr<belmoric::agent::Journal> journal_ = std::make_shared<belmoric::agent::Journal>();
  module::Registry registry_;
  module::Registry builtin_;
  std::shared_ptr<BusKeepingModule> bus_keeper_;
  std::map<std::string, std::shared_ptr<FakeModule>> modules_;
  AgentRunOptions options_;
  base::TaskGroup tasks_;
  base::Result<AgentEnd> result_;
};

std::vector<std::string> stopOrder() {
  std::vector<std::string> stops;
  for (std::string_view name : module::kStopOrder)
    stops.push_back("stop " + std::string(name));
  return stops;
}

std::vector<std::string> only(const std::vector<std::string>& entries, std::string_view prefix) {
  std::vector<std::string> kept;
  for (const std::string& entry : entries) {
    if (entry.starts_with(prefix)) kept.push_back(entry);
  }
  return kept;
}

std::size_t indexOf(const std::vector<std::string>& entries, std::string_view entry) {
  auto it = std::find(entries.begin(), entries.end(), entry);
  EXPECT_NE(it, entries.end()) << entry;
  return static_cast<std::size_t>(it - entries.begin());
}

std::vector<std::string> phasesLogged(const AgentRun& run) {
  std::vector<std::string> phases;
  for (const LoggedRecord& record : run.Records()) {
    if (record.msg == "shutdown phase") phases.push_back(record.attrs.value("phase", ""));
  }
  return phases;
}

core::Metadata triggeredBy(std::string who) {
  return {{"triggered_by", std::move(who)}};
}

TEST(AgentMainTest, AShutdownMessageStopsTheAgentThroughTheFourPhases) {
  AgentRun run;
  bus::socket::SocketPtr autostart;
  run.Module("agent-core:plugin-manager").on_start_ = [&](core::MessageBus& bus) -> base::Result<> {
    auto socket = bus.Subscribe(std::string(core::kPluginEventExchange), {"autostart.begin"});
    if (!socket) return base::Fail(socket.error());
    autostart = *socket;
    return {};
  };
  // A second request arrives while the first one is being carried out, when the bus is still
  // open: it must change nothing.
  bool second_sent = false;
  run.Module("agent-core:power-events").on_stop_ = [&] {
    second_sent = run.Module("agent-core:agent-control")
                      .Bus()
                      ->Publish(std::string(core::kAgentInternalExchange), "shutdown",
                                "agent-core:agent-control", triggeredBy("second"), "")
                      .has_value();
  };
  run.Start();

  auto bus = run.Module("agent-core:agent-control").Bus();
  ASSERT_TRUE(bus->Publish(std::string(core::kAgentInternalExchange), "shutdown",
                           "agent-core:agent-control", triggeredBy("tester"), ""));
  ASSERT_TRUE(run.Result());
  EXPECT_TRUE(second_sent);

  // Started in the start order with the version for the configuration module only, stopped in
  // the stop order after their context was cancelled.
  const auto journal = run.Journal();
  EXPECT_EQ(journal.front(), "version 1.2.3.4");
  EXPECT_EQ(only(journal, "stop "), stopOrder());
  EXPECT_LT(indexOf(journal, "context cancelled for agent-core:power-events"),
            indexOf(journal, "stop agent-core:power-events"));

  const auto messages = run.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "shutdown request received"), 1);
  auto request = run.Find("shutdown request received");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->level, "INFO");
  EXPECT_EQ(request->attrs.value("source", ""), "agent-core:agent-control (triggered by: tester)");
  EXPECT_TRUE(run.Find("received shutdown request, shutting down gracefully"));
  EXPECT_THAT(phasesLogged(run), ElementsAre("cancel-context", "stop-modules",
                                             "flush-log-forwarding", "plugin-monitoring"));
  EXPECT_FALSE(run.Find("observing plugin shutdown before final agent exit"));
  EXPECT_LT(indexOf(messages, "initiating graceful shutdown sequence"),
            indexOf(messages, "shutdown phase"));
  EXPECT_LT(indexOf(messages, "belmoric agent shutdown complete"),
            indexOf(messages, "closing internal communication"));
  EXPECT_EQ(messages.back(), "closing internal communication");

  // The plugin manager heard that every module runs.
  ASSERT_TRUE(autostart);
  ASSERT_TRUE(autostart->SetOption(bus::socket::kOptionRecvDeadline, 1s));
  auto frame = autostart->Recv();
  ASSERT_TRUE(frame);
  auto parsed = bus::v1::ParseFrame(*frame);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->topic, "autostart.begin");
  const bus::v1::Envelope& envelope = parsed->envelope;
  EXPECT_EQ(envelope.source(), "core");
  EXPECT_EQ(envelope.payload(), "all_modules_ready");

  // The bus is closed once the agent has returned.
  EXPECT_FALSE(bus->Publish(std::string(core::kAgentInternalExchange), "shutdown", "late", {}, ""));
}

// A fake `systemd-run` that notes its arguments, and a `dnf` for it to find.
void addSchedulingTools(const base::testing::TempDir& dir) {
  dir.Write("tools/dnf", "#!/bin/sh\n", 0755);
  dir.Write("tools/systemd-run",
            "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir.File("scheduled") + "'\n", 0755);
}

TEST(AgentMainTest, ADeleteRequestSchedulesRemovalAndWatchesThePlugins) {
  AgentRun run;
  addSchedulingTools(run.Dir());
  run.Options().uninstall.search_path = run.Dir().File("tools");
  auto answers = std::make_shared<std::atomic<int>>(0);
  run.Module("agent-core:plugin-runtime").on_start_ = [answers](core::MessageBus& bus) {
    return bus.Serve(
        std::string(core::kPluginControlExchange),
        [answers](const std::string&, const std::string& method, const std::string&,
                  const core::Metadata&, const std::string&) {
          core::RpcReply reply;
          if (method != "are_plugins_stopped") {
            reply.error = base::Error("unexpected method " + method);
          } else if (++*answers < 3) {
            reply.payload =
                R"({"all_stopped":false,"stopped_plugins":[],"running_plugins":["x.y"]})";
          } else {
            reply.payload = R"({"all_stopped":true,"stopped_plugins":[],"running_plugins":[]})";
          }
          return reply;
        });
  };
  run.Start();

  shared::DeleteChan()->Close();
  const auto end = run.Result();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, AgentEnd::kRemovalScheduled);

  EXPECT_TRUE(run.Find("received delete request, shutting down gracefully"));
  EXPECT_TRUE(run.Find("scheduling agent uninstallation", "agent-core:uninstall"));
  EXPECT_THAT(run.Dir().Read("scheduled"), StartsWith("--on-active\n1min\n"));
  const auto messages = run.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "checking status of plugins"), 3);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "waiting for plugins to stop"), 2);
  EXPECT_LT(indexOf(messages, "received delete request, shutting down gracefully"),
            indexOf(messages, "initiating graceful shutdown sequence"));
  EXPECT_LT(indexOf(messages, "all monitored plugins stopped, agent exiting cleanly"),
            indexOf(messages, "belmoric agent shutdown complete"));
  // The runtime is asked only after the modules have stopped.
  EXPECT_EQ(only(run.Journal(), "stop "), stopOrder());
}

TEST(AgentMainTest, AFailedArchiveSchedulingStillShutsDown) {
  AgentRun run;
  run.Start();

  shared::ArchiveChan()->Close();
  // The package stays: the agent ends as any stop does, and its service manager brings it back.
  const auto end = run.Result();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, AgentEnd::kStopped);

  EXPECT_TRUE(run.Find("received archive request, shutting down gracefully"));
  auto failure = run.Find("failed to schedule archive");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->level, "ERROR");
  EXPECT_EQ(failure->attrs.value("error", ""),
            "could not find 'dnf' or 'dpkg' package manager in PATH");
  // Nothing serves "plugin.v1.control" here: the watch ends at the first
  // failed request.
  auto warning = run.Find("timeout waiting for plugins to stop, forcing agent exit");
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->level, "WARN");
  EXPECT_TRUE(run.Find("belmoric agent shutdown complete"));
}

// The ten real modules: a "stop" request on the control exchange stops the agent through the
// four phases with the last one idle; a delete request from the gateway plugin also schedules the
// removal and has the last phase ask the real plugin runtime, which has no plugins left.
TEST(AgentMainTest, RequestsToTheRealAgentControlStopTheAgent) {
  struct Case {
    std::string method;
    std::string reply;
    std::string cause;
    bool removal_scheduled;
  };
  const std::vector<Case> cases = {
      {"stop", "Shutdown requested", "received shutdown request, shutting down gracefully", false},
      {"delete", "Delete requested", "received delete request, shutting down gracefully", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    AgentRun run(AgentRun::Modules::kBuiltin);
    addSchedulingTools(run.Dir());
    run.Options().uninstall.search_path = run.Dir().File("tools");
    ASSERT_NO_FATAL_FAILURE(run.Start());

    auto reply = run.Bus()->Request(std::string(core::kAgentControlExchange), c.method,
                                    "api-gateway.Ab12Cd34", {}, "", 5s);
    ASSERT_TRUE(reply.ok()) << reply.error->Message();
    EXPECT_EQ(reply.payload, c.reply);
    const auto end = run.Result();
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, c.removal_scheduled ? AgentEnd::kRemovalScheduled : AgentEnd::kStopped);

    EXPECT_TRUE(run.Find(c.cause));
    EXPECT_THAT(phasesLogged(run), ElementsAre("cancel-context", "stop-modules",
                                               "flush-log-forwarding", "plugin-monitoring"));
    EXPECT_TRUE(run.Find("all modules stopped", "agent-core:module-controller"));
    const auto messages = run.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "initiating graceful shutdown sequence"),
              1);
    EXPECT_EQ(messages.back(), "closing internal communication");
    if (c.removal_scheduled) {
      EXPECT_THAT(run.Dir().Read("scheduled"), StartsWith("--on-active\n1min\n"));
      EXPECT_TRUE(run.Find("all monitored plugins have stopped"));
      EXPECT_TRUE(run.Find("all monitored plugins stopped, agent exiting cleanly"));
    } else {
      auto request = run.Find("shutdown request received");
      ASSERT_TRUE(request);
      EXPECT_EQ(request->attrs.value("source", ""),
                "agent-core:agent-control (triggered by: api-gateway.Ab12Cd34)");
      EXPECT_FALSE(run.Find("observing plugin shutdown before final agent exit"));
      EXPECT_FALSE(std::filesystem::exists(run.Dir().File("scheduled")));
    }
  }
}

TEST(AgentMainTest, ASignalStopsTheAgentAndLaterSignalsChangeNothing) {
  AgentRun run;
  // A second signal while the modules stop.
  run.Module("agent-core:scheduler").on_stop_ = [] { ::raise(SIGINT); };
  // The agent takes the signals over as its run begins; have them taken already, so that the
  // signal below cannot meet the default action before the run's thread gets there.
  setupSignalHandling();
  run.Start();

  ASSERT_EQ(::raise(SIGTERM), 0);
  const auto end = run.Result();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, AgentEnd::kStopped);

  auto received = run.Find("received os signal, shutting down gracefully");
  ASSERT_TRUE(received);
  EXPECT_EQ(received->attrs.value("signal", ""), "terminated");
  const auto messages = run.Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "initiating graceful shutdown sequence"),
            1);
  EXPECT_EQ(only(run.Journal(), "stop "), stopOrder());

  // The second signal is still unread in the pipe; take it so that later tests start clean.
  unsigned char byte = 0;
  EXPECT_EQ(::read(setupSignalHandling(), &byte, 1), 1);
  EXPECT_EQ(byte, SIGINT);
}

TEST(AgentMainTest, AModuleThatFailsToStartEndsStartUpAndRollsBack) {
  AgentRun run;
  run.Module("agent-core:plugin-manager").fail_start_ = base::Error("no plugins configured");

  auto result = run.RunToEnd();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "failed during module startup sequence: failed to start module "
            "agent-core:plugin-manager: no plugins configured");
  EXPECT_THAT(run.Journal(),
              ElementsAre("version 1.2.3.4", "start agent-core:config-module",
                          "start agent-core:logging-config", "start agent-core:plugin-manager",
                          "stop agent-core:logging-config", "stop agent-core:config-module",
                          "context cancelled for agent-core:config-module",
                          "context cancelled for agent-core:logging-config"));
  EXPECT_TRUE(run.Find("failed during module startup sequence"));
  EXPECT_FALSE(run.Find("agent running, awaiting stop signal"));
  EXPECT_EQ(run.Messages().back(), "closing internal communication");
}

// Start-up that fails before logging is configured reports through the start-up logger.
TEST(AgentMainTest, StartUpFailuresBeforeTheModules) {
  struct Case {
    std::string name;
    std::string override_file;
    std::string logged;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"malformed override file", "[logging\n", "failed to load configuration",
       "failed to load configuration: failed to load override config file '"},
      {"unknown output type", "[[logging.outputs]]\ntype = \"File\"\n",
       "failed to configure logging",
       "failed to configure logging: failed to create logger from config: failed to create File "
       "handler: unknown output type: File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    AgentRun run;
    run.WriteOverride(c.override_file);

    auto result = run.RunToEnd();

    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().Message(), StartsWith(c.error_prefix));
    auto logged = logs.Find(c.logged);
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->level, logging::kLevelError);
    EXPECT_TRUE(run.Journal().empty());
  }
}

TEST(AgentMainTest, PlaceholderVersions) {
  struct Case {
    std::string version;
    bool placeholder;
  };
  for (const Case& c : std::vector<Case>{{"0.0.0", true},
                                         {"", true},
                                         {"   ", true},
                                         {" 0.0.0\t", true},
                                         {"0.0.0.0", false},
                                         {"0.51.0.0", false}}) {
    EXPECT_EQ(IsPlaceholderAgentVersion(c.version), c.placeholder) << '"' << c.version << '"';
  }

  AgentRun run;
  run.Start("0.0.0");
  ASSERT_TRUE(run.Module("agent-core:agent-control")
                  .Bus()
                  ->Publish(std::string(core::kAgentInternalExchange), "shutdown", "test", {}, ""));
  ASSERT_TRUE(run.Result());
  const auto messages = run.Messages();
  const std::string warning =
      "agent version not injected at build time; reporting placeholder — inventory/telemetry will "
      "under-report";
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
  EXPECT_EQ(run.Find(warning)->attrs.value("reported_version", ""), "0.0.0");
}

}  // namespace
}  // namespace belmoric::agent
