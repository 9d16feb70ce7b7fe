#include "internal/agent/agent_main.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "internal/agent/agent_logger.h"
#include "internal/agent/directory_lock.h"
#include "internal/agent/internal_shutdown_listener.h"
#include "internal/agent/message_bus_log_forwarder.h"
#include "internal/agent/shutdown_sequence.h"
#include "internal/agent/signal_handling.h"
#include "internal/agent/signal_text.h"
#include "internal/agent/startup_orchestrator.h"
#include "internal/agent/startup_signal_watch.h"
#include "internal/agent/stop_sources.h"
#include "internal/base/go_strings.h"
#include "internal/base/own_file.h"
#include "internal/base/task_group.h"
#include "internal/bus/bus.h"
#include "internal/config/agent/agent_config.h"
#include "internal/config/agent/directory_settings.h"
#include "internal/config/config.h"
#include "internal/logging/library_logs/library_logs.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/setup.h"
#include "internal/module/controller.h"
#include "internal/process/open_file_limit.h"
#include "internal/process/orphan_reaper.h"
#include "internal/rpc/rpc_manager.h"
#include "internal/shared/stop_channels.h"

namespace belmoric::agent {
namespace {

// Runs `action` when the scope ends, whichever way it ends.
template <class Action>
class ScopeExit {
 public:
  explicit ScopeExit(Action action) : action_(std::move(action)) {}
  ~ScopeExit() { action_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  Action action_;
};

// The process's arguments as the kernel recorded them.
std::vector<std::string> processArguments() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The directories whose contents only one agent may change: its plugin store and its data
// directory, that of the database file. Made with the modes their modules make them with.
std::vector<ExclusiveDirectory> exclusiveDirectories(const config::agent::AgentConfig& agent) {
  std::vector<ExclusiveDirectory> dirs = {{"plugin directory", agent.PluginDir, 0755}};
  if (const std::string data = config::DataDirectory(); !data.empty()) {
    dirs.push_back({"data directory", data, 0750});
  }
  return dirs;
}

// Another user who can change the data directory can remove the agent's records there, or put
// files of their own in their place. The agent runs on: refusing would take every plugin down on
// a host whose database path was put below a shared directory, and it acts on no file there that
// it did not write itself (base::CheckOwnFile).
void warnIfDataDirectoryIsOpen(const std::string& dir) {
  if (dir.empty()) return;
  auto own = base::CheckOwnDirectory(dir);
  if (own || !base::Is(own.error(), base::ErrNotOwnFile)) return;
  logging::LogDegradation(
      agentLogger(), "data directory open to other users", own.error().Message(),
      "the agent ignores every file there that it did not write itself, and another user may "
      "remove those it did; make the directory and those above it the agent user's or root's, "
      "closed to group and others",
      "data directory ownership failure details", own.error(), "path", dir);
}

// A service manager's default soft limit (1024) is far below what the agent serves: every stream
// a plugin opens holds two descriptors. The soft limit goes up to the hard one, which the system's
// administrator set; the agent's own budgets keep plugins below it.
void raiseOpenFileLimit(const logging::Logger& log) {
  auto before = process::CurrentOpenFileLimit();
  auto raised = before ? process::RaiseOpenFileLimit() : before;
  if (!raised) {
    log.Warn("open file limit not raised", "reason",
             "the soft limit on open descriptors could not be set to the hard limit", "action",
             "plugins' streams stay bounded below the soft limit; raise the service's descriptor "
             "limit if plugins are refused streams",
             "soft", before ? static_cast<std::int64_t>(before->soft) : -1, "hard",
             before ? static_cast<std::int64_t>(before->hard) : -1, "error", raised.error());
    return;
  }
  if (raised->soft == before->soft) {
    log.Debug("open file limit", "soft", raised->soft, "hard", raised->hard);
    return;
  }
  log.Info("open file limit raised", "from", before->soft, "to", raised->soft);
}

void closeBus(core::MessageBus& bus) {
  agentLogger().Info("closing internal communication");
  if (auto closed = bus.Close(); !closed) {
    agentLogger().Error("error closing internal communication", "error", closed.error());
  }
}

// What the shutdown does after the cause was taken.
struct StopHandling {
  // The plugins are watched until they are gone.
  bool delete_or_archive = false;
  AgentEnd end = AgentEnd::kStopped;
};

// A removal that could not be scheduled leaves the package installed: the agent then ends as any
// stop does, so that its service manager brings it back.
StopHandling scheduleRemoval(const UninstallOptions& uninstall, std::string_view failure) {
  if (auto scheduled = ScheduleUninstall(uninstall); !scheduled) {
    agentLogger().Error(failure, "error", scheduled.error());
    return {.delete_or_archive = true, .end = AgentEnd::kStopped};
  }
  return {.delete_or_archive = true, .end = AgentEnd::kRemovalScheduled};
}

// Logs the cause and, for a delete or archive request, schedules the package removal.
StopHandling handleStopCause(const StopEvent& event, const UninstallOptions& uninstall) {
  const logging::Logger& log = agentLogger();
  switch (event.cause) {
    case StopCause::kArchiveRequest:
      log.Info("received archive request, shutting down gracefully");
      return scheduleRemoval(uninstall, "failed to schedule archive");
    case StopCause::kDeleteRequest:
      log.Info("received delete request, shutting down gracefully");
      return scheduleRemoval(uninstall, "failed to schedule uninstall");
    case StopCause::kServiceManager:
      log.Info("received shutdown request from service manager, shutting down gracefully");
      return {};
    case StopCause::kShutdownRequest:
      log.Info("received shutdown request, shutting down gracefully");
      return {};
    case StopCause::kOsSignal:
      log.Info("received os signal, shutting down gracefully", "signal",
               signalText(event.signal_number));
      return {};
  }
  return {};
}

}  // namespace

bool IsPlaceholderAgentVersion(std::string_view version) {
  const std::string_view trimmed = base::TrimSpace(version);
  return trimmed.empty() || trimmed == "0.0.0";
}

base::Result<int> StartAgent(const std::string& config_path, const std::string& version) {
  ignoreBrokenPipeSignal();
  logging::SetupBootstrapLogging();
  logging::RouteLibraryLogs();
  agentLogger().Debug("command line arguments", "args", processArguments());
  // A helper that a plugin moved out of its process group (a daemon's double fork into a session
  // of its own) comes back to the agent when its parent ends, instead of to init: the plugin
  // runtime can still find it by its parent and end it with the plugin, and the agent reaps it.
  // Until the agent has stopped, so that nothing of a plugin escapes during the shutdown.
  auto orphans = process::OrphanReaper::Start();
  if (!orphans) {
    logging::LogDegradation(agentLogger(), "plugin helpers are not adopted",
                            "the agent could not become the subreaper of its plugins",
                            "helpers that leave a plugin's process group may outlive the plugin",
                            "subreaper setup failure details", orphans.error());
  }
  auto end = runAgentMain(config_path, version);
  if (!end) return base::Fail(end.error());
  return *end == AgentEnd::kRemovalScheduled ? kExitRemovalScheduled : 0;
}

base::Result<AgentEnd> runAgentMain(const std::string& config_path, const std::string& version,
                                    const AgentRunOptions& options) {
  const logging::Logger& log = agentLogger();
  // Taken from the start: a signal during start-up, when a module may wait minutes for a
  // download, must stop the agent by its shutdown sequence rather than end it with plugins
  // already started.
  const int signal_fd = setupSignalHandling();
  auto forwarder_slot = std::make_shared<logging::LogForwarderSlot>();
  const startupOrchestrator orchestrator = newStartupOrchestrator(version);
  orchestrator.Announce();

  // A main file named on the command line must be there: running on the built-in defaults
  // instead would, as root, create the system plugin directory and start the default plugins.
  const config::MainFile main_file =
      config_path.empty() ? config::MainFile::kMayBeMissing : config::MainFile::kMustExist;
  if (auto loaded = config::LoadAgent(config_path, main_file); !loaded) {
    log.Error("failed to load configuration", "error", loaded.error());
    return base::Fail(base::Wrap(loaded.error(), "failed to load configuration"));
  }
  if (auto directories = config::agent::CheckDirectorySettings(); !directories) {
    log.Error("failed to load configuration", "error", directories.error());
    return base::Fail(base::Wrap(directories.error(), "failed to load configuration"));
  }
  if (auto stored = config::SetAgentVersion(version); !stored) {
    logging::LogDegradation(
        log, "agent version not stored in configuration",
        "configuration service rejected the runtime agent version",
        "startup continues; version-dependent consumers may report the build placeholder",
        "agent version storage failure details", stored.error());
  }
  auto agent_config =
      std::make_shared<const config::agent::AgentConfig>(config::agent::GetAgentConfig());
  log.Debug("configuration loaded", "plugin_dir", agent_config->PluginDir);

  if (auto configured =
          logging::ConfigureFromConfig(agent_config->GetLoggingConfig(), forwarder_slot);
      !configured) {
    log.Error("failed to configure logging", "error", configured.error());
    return base::Fail(base::Wrap(configured.error(), "failed to configure logging"));
  }
  log.Debug("logging system configured");
  raiseOpenFileLimit(log);
  // After logging is configured, so that the warnings reach the configured outputs.
  for (const config::SkippedLine& skipped : config::SkippedMainFileLines()) {
    log.Warn("config file line has no \"=\" and is ignored", "file", skipped.file, "line",
             skipped.line);
  }
  for (const config::UnknownSetting& unknown : config::UnknownSettings()) {
    log.Warn(unknown.text, "file", unknown.file);
  }

  // Two agents on one plugin store or one data directory would each start the same plugins.
  auto locks = AgentDirectoryLocks::Acquire(exclusiveDirectories(*agent_config));
  if (!locks) {
    if (base::Is(locks.error(), ErrDirectoryInUse)) {
      log.Error("another agent is running on this configuration", "error", locks.error());
    } else {
      log.Error("agent directory not locked", "error", locks.error());
    }
    return base::Fail(locks.error());
  }
  for (const base::Error& unwritten : locks->unwritten()) {
    log.Warn("agent lock file not written", "reason",
             "the lock is held, but its file system took no process id", "action",
             "the agent runs on; free space or make the directory writable", "error", unwritten);
  }
  warnIfDataDirectoryIsOpen(config::DataDirectory());

  if (IsPlaceholderAgentVersion(version)) {
    log.Warn(
        "agent version not injected at build time; reporting placeholder — inventory/telemetry "
        "will under-report",
        "reason", "build did not inject a release agent version", "action",
        "rebuild the agent with the release version injected", "reported_version", version);
  }

  auto created_bus = bus::NewAgentBus(agent_config.get());
  if (!created_bus) {
    log.Error("failed to initialize internal communication", "error", created_bus.error());
    return base::Fail(base::Wrap(created_bus.error(), "failed to initialize message bus"));
  }
  const std::shared_ptr<core::MessageBus> bus(std::move(*created_bus));
  const ScopeExit close_bus([&] { closeBus(*bus); });
  log.Debug("dynamic message bus initialized");

  forwarder_slot->Set(std::make_shared<messageBusLogForwarder>(bus));

  auto subscribed = bus->Subscribe(std::string(kInternalExchange), {std::string(kShutdownTopic)});
  if (!subscribed) {
    log.Error("failed to subscribe to internal shutdown events", "exchange", kInternalExchange,
              "topic", kShutdownTopic, "error", subscribed.error());
    return base::Fail(
        base::Wrap(subscribed.error(), "failed to subscribe to internal shutdown events"));
  }
  const bus::socket::SocketPtr subscriber = *subscribed;
  base::TaskGroup listener;
  const ScopeExit close_subscriber([&] {
    (void)subscriber->Close();
    listener.Wait();
  });

  auto shutdown_requests = std::make_shared<ShutdownRequestQueue>();
  const auto delete_requested = std::make_shared<base::Signal>();
  shared::SetDeleteChan(delete_requested);
  const auto archive_requested = std::make_shared<base::Signal>();
  shared::SetArchiveChan(archive_requested);
  listener.Go("internal-shutdown-listener", [subscriber, shutdown_requests] {
    runInternalShutdownListener(*subscriber, *shutdown_requests);
  });

  auto rpc_manager = rpc::NewRpcManager(bus, agent_config.get());
  if (!rpc_manager) return base::Fail(base::Error("failed to initialize rpc manager"));
  log.Debug("rpc manager initialized");

  auto controller =
      module::NewController(bus, rpc_manager, agent_config, version, *options.registry);
  if (!controller) return base::Fail(controller.error());
  log.Debug("module controller initialized");
  auto [module_context, cancel_modules] = base::WithCancel(base::Context::Background());
  const ScopeExit cancel_on_exit([&] { cancel_modules(); });

  StartupSignalWatch startup_signals(signal_fd, cancel_modules);
  auto started = orchestrator.Start(module_context, **controller, *bus);
  const std::optional<StopEvent> startup_signal = startup_signals.Finish();
  if (!started && !startup_signal) return base::Fail(started.error());

  const StopEvent event = [&] {
    if (startup_signal) return *startup_signal;
    log.Debug("agent running, awaiting stop signal");
    return waitForStopCause({*archive_requested, *delete_requested, getServiceShutdownChan(),
                             *shutdown_requests, signal_fd});
  }();
  const StopHandling handling = handleStopCause(event, options.uninstall);

  log.Info("initiating graceful shutdown sequence");
  module::Controller& modules = **controller;
  runShutdownSequence(buildShutdownPhases(
      {.cancel_module_context = cancel_modules,
       .stop_modules = [&modules] { modules.StopModules(); },
       .flush_log_forwarding = [] { logging::ShutdownLogForwarding(); },
       .monitor_plugins =
           [&] { handlePluginMonitoringDuringShutdown(*bus, options.plugin_monitoring); }},
      handling.delete_or_archive));
  log.Info("belmoric agent shutdown complete");
  return handling.end;
}

}  // namespace belmoric::agent
