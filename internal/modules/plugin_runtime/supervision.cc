#include "internal/modules/plugin_runtime/supervision.h"

#include <exception>
#include <memory>
#include <string>

#include "internal/modules/plugin_runtime/adopted_helpers.h"
#include "internal/modules/plugin_runtime/output/forward_plugin_stderr.h"
#include "internal/modules/plugin_runtime/stream_refusal_report.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr int kIdleExitStatus = 10;

}  // namespace

ExitClass classifyExit(const ChildExit& exit) {
  switch (exit.kind) {
    case ChildExit::Kind::kExited:
      if (exit.value == kIdleExitStatus) return {"idle", "idle", kIdleExitStatus};
      // An exit the agent did not ask for is a crash even with status 0; its kind tells the
      // restart policy that it was clean.
      if (exit.value == 0) return {"crash", "normal", 0};
      return {"crash", "crash", exit.value};
    case ChildExit::Kind::kSignaled:
      return {"crash", "crash", -1};
    case ChildExit::Kind::kWaitFailed:
      break;
  }
  return {"error", "error", 0};
}

void ProcessSupervision::startPluginMonitoringStdio(const std::shared_ptr<PluginInstance>& inst) {
  // Before the exit watcher starts, so that the group's end is always recorded after its start.
  env_.plugin_groups.recordStarted(inst->StartedProcess()->pid(), inst->InstanceID);
  inst->beginStreamSupervision();
  // Closed when the standard-error reader has ended; the exit watcher drains what is left.
  auto stderr_done = std::make_shared<base::Signal>();
  env_.tasks.Go("plugin-serve", [this, inst] { serveTask(inst); });
  env_.tasks.Go("plugin-stderr",
                [stderr_done, stream = PluginStderrStream{.pipe = inst->StderrPipe,
                                                          .plugin_name = inst->PluginName,
                                                          .plugin_id = inst->InstanceID,
                                                          .dump_dir = settings_.crashDumpDir(),
                                                          .root_logger = logging::Default(),
                                                          .module_logger = env_.logger,
                                                          .budget = settings_.stderrBudget()}] {
                  forwardPluginStderr(stream, *stderr_done);
                });
  env_.tasks.Go("plugin-exit-watcher",
                [this, inst, stderr_done] { exitWatcher(inst, *stderr_done); });
}

void ProcessSupervision::serveTask(const std::shared_ptr<PluginInstance>& inst) {
  const std::string& id = inst->InstanceID;
  struct EndsServing {
    PluginInstance& inst;
    ~EndsServing() { inst.markServeEnded(); }
  } ends_serving{*inst};
  env_.logger.Debug("starting grpc server for plugin over stdio", "plugin_id", id);
  // The session's own descriptors, held from the plugin's start to the end of its serving.
  streamDescriptors_->Take(kSessionDescriptors);
  struct GivesBack {
    DescriptorCount& count;
    ~GivesBack() { count.Give(kSessionDescriptors); }
  } gives_back{*streamDescriptors_};
  base::Result<> served;
  StreamRefusalReport own_limit(
      env_.logger, id, kMaxStreamDescriptorsKey, settings_.pluginStreamDescriptors(),
      "the plugin's streams hold as many descriptors as one plugin's may");
  StreamRefusalReport shared_limit(
      env_.logger, id, kReservedDescriptorsKey, settings_.reservedDescriptors(),
      "the streams of all plugins leave no more descriptors than those kept for the agent's own "
      "files and further plugins' starts");
  const StreamBudget budget{
      .plugin_descriptors = settings_.pluginStreamDescriptors(),
      .shared = streamDescriptors_,
      .shared_descriptors = settings_.sharedStreamDescriptors(),
      .refused =
          [&](StreamRefusal refusal) {
            (refusal == StreamRefusal::kPluginLimit ? own_limit : shared_limit).refused();
          },
  };
  try {
    served = inst->Session->Serve(*inst->GrpcServer, budget);
  } catch (const std::exception& failure) {
    env_.logger.Error("plugin communication handler error", "plugin_id", id, "error",
                      failure.what());
    if (inst->RegistrationDone->IsClosed()) {
      env_.logger.Debug("registration already completed", "plugin_id", id);
    } else {
      inst->RegistrationResult->TryPut(
          base::Fail(base::Errorf("gRPC server panic: {}", failure.what())));
    }
    return;
  }
  if (served) {
    env_.logger.Debug("grpc server for plugin stopped", "plugin_id", id);
    return;
  }
  env_.logger.Debug("dedicated grpc server error for plugin", "plugin_id", id, "error",
                    served.error());
  if (table_.isListed(*inst)) streams_.notifyPluginRPCStreamClosedAt(id, base::Monotonic().Now());
  // Offered even when the exit watcher has released the instance already: a launch waiting for
  // the registration must not wait for its time-out.
  if (inst->RegistrationDone->IsClosed()) {
    env_.logger.Debug("registration already completed", "plugin_id", id);
  } else if (!inst->RegistrationResult->TryPut(
                 base::Fail(base::Wrap(served.error(), "gRPC server failed")))) {
    env_.logger.Warn("plugin registration failure signal dropped", "reason",
                     "registration result channel is full", "action",
                     "inspect plugin registration and communication health", "plugin_id", id);
  }
  env_.logger.Debug("plugin communication server stopped; awaiting stream recovery", "plugin_id",
                    id, "error", served.error());
}

bool ProcessSupervision::endGroupRest(const PluginInstance& inst, ChildProcess& process) {
  const auto pid = static_cast<std::int64_t>(process.pid());
  const process::GroupEnding ended =
      process.EndRest({.grace = settings_.groupStopGrace(), .kill_wait = env_.options.kill_wait},
                      adoptedHelpersOf(process.pid(), process.startTime(), inst.InstanceID));
  if (ended.terminated == 0) return true;
  env_.logger.Info("plugin helper processes ended", "plugin_id", inst.InstanceID, "pid", pid,
                   "terminated", static_cast<std::int64_t>(ended.terminated), "killed",
                   static_cast<std::int64_t>(ended.killed));
  if (ended.survivors == 0) return true;
  env_.logger.Error("plugin helper processes left running", "reason",
                    "processes the plugin started did not end when killed", "action",
                    "end the processes of the plugin's process group by hand", "plugin_id",
                    inst.InstanceID, "pid", pid, "survivors",
                    static_cast<std::int64_t>(ended.survivors));
  return false;
}

void ProcessSupervision::exitWatcher(const std::shared_ptr<PluginInstance>& inst,
                                     const base::Signal& stderr_done) {
  std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  // Only the runtime's destruction ends this wait early; the child is then left unreaped.
  if (!process->WaitExited()) return;
  // Nothing the plugin started outlives it: its group goes before its exit counts, for a stop
  // and for a restart alike, and before the drain, so that a helper holding standard error lets
  // go of it.
  const bool group_ended = endGroupRest(*inst, *process);
  // A process that left the plugin's group can keep standard error open for good: the exit is
  // seen through the pidfd, and what is left to read gets a bounded time.
  drainPluginStderr(*inst->StderrPipe, stderr_done,
                    base::Monotonic().After(env_.options.stderr_drain_timeout));
  const ChildExit reaped = process->Reap();
  // A group with survivors stays recorded, for the next agent to try again.
  if (group_ended) env_.plugin_groups.recordEnded(process->pid());
  table_.forgetSpawnedChild(process.get());

  // Read while the instance is listed: a stop of the name that comes once it is handed over
  // finds nothing to stop, and must still keep this exit from being restarted behind it.
  const std::uint64_t stops_seen = restarts_.stopCount(inst->PluginName);
  const InstanceTable::ExitHandOff exited = table_.handOffExit(inst);
  inst->markProcessExited();
  if (!exited.unplanned) return;
  if (exited.shutting_down) {
    // The module's stop has begun, and its drain may be what ended the plugin: a planned stop,
    // neither a crash nor a reason to restart.
    env_.logger.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", "shutdown",
                      "exit_code", static_cast<std::int64_t>(classifyExit(reaped).code));
    release_.cleanupPluginResourcesStdio(inst->InstanceID, inst, true, "shutdown");
    events_.onPluginStopped(inst->PluginName, inst->InstanceID, "shutdown");
    return;
  }
  const ExitClass exit = classifyExit(reaped);
  env_.logger.Debug("plugin process exited", "plugin_id", inst->InstanceID, "reason", exit.reason,
                    "exit_code", static_cast<std::int64_t>(exit.code));
  // A plugin that never registered failed its launch, and the launch has told its caller; a
  // restart would only repeat the failure.
  if (exited.registered && restarts_.shouldRestartPlugin(*inst, exit.kind, exit.code) &&
      restarts_.schedulePluginRestart(inst, exit.kind, exit.reason, stops_seen)) {
    return;
  }
  release_.cleanupPluginResourcesStdio(inst->InstanceID, inst, true, exit.reason);
  events_.onPluginStopped(inst->PluginName, inst->InstanceID, exit.reason);
}

}  // namespace belmoric::plugin_runtime
