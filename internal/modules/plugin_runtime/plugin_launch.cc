/*
 * Starts plugin processes and waits for them to register with the host. A start finds an
 * executable, makes a fresh identity and one-time password, and ends in launchCommonTail, whether
 * or not the caller chose a version. That function builds the gRPC service, server, session and
 * pipes, enters the instance in the table, spawns the child and blocks in
 * waitForPluginRegistration. The table entry comes before the child, so a concurrent stop can find
 * the instance. When a chosen version fails, one attempt with the previous version may follow.
 */
#include "internal/modules/plugin_runtime/plugin_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/modules/plugin_runtime/plugin_starts.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "internal/pluginidentity/identity.h"
#include "internal/process/pipe.h"
#include "internal/process/spawn.h"
#include "internal/shared/errors.h"
#include "internal/shared/package_manifest.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_runtime {

namespace {

constexpr std::size_t kOTPLength = 32;
constexpr std::size_t kInstancePartLength = 8;

// Wraps the shared error so that callers can still recognise it, and repeats its text before the
// detail, because the new message would otherwise hide it.
base::Error FailedToStart(std::string_view detail) {
  return base::WrapWithMessage(
      shared::ErrPluginFailedToStart,
      fmt::format("{}: {}", shared::ErrPluginFailedToStart.Message(), detail));
}

// The ends of the three pipes the child gets as its standard streams.
struct ChildStdio {
  base::UniqueFd in;
  base::UniqueFd out;
  base::UniqueFd err;
};

// What the launch prepares before the child starts.
struct Infrastructure {
  // Destroyed after the server that calls it.
  std::shared_ptr<plugin_host::PluginGRPCServer> service;
  std::shared_ptr<grpc::Server> server;
  std::shared_ptr<PluginSession> session;
  std::shared_ptr<PluginStderrPipe> stderr_pipe;
  ChildStdio child;
};

// The gRPC server, the stdio session and the standard-error pipe of one launch, or nothing
// (with an ERROR record) when one of them could not be made.
std::optional<Infrastructure> setupPluginInfrastructureStdio(
    const PluginRuntimeOptions& options, const logging::Logger& logger,
    const std::shared_ptr<plugin_host::PluginGRPCServer>& service,
    const plugin_host::PluginLimits& limits) {
  // Each early return below undoes what was made so far, as the caller gets nothing to clean up.
  // The descriptors close with their owners; the server and the session need explicit calls.
  Infrastructure infra;
  infra.service = service;
  grpc::ServerBuilder builder;
  // Limits go on the builder before BuildAndStart, since a gRPC server takes its configuration
  // when it is built.
  plugin_host::ConfigurePluginServerBuilder(builder, limits.max_request_threads,
                                            limits.max_open_calls);
  builder.RegisterService(service.get());
  infra.server = builder.BuildAndStart();
  if (!infra.server) {
    logger.Error("failed to create host session", "error", "grpc server did not start");
    return std::nullopt;
  }
  // The deadline is the present moment, so gRPC cancels calls still open instead of waiting for
  // them.
  auto shut_server = [&] { infra.server->Shutdown(std::chrono::system_clock::now()); };

  auto in = process::MakePipe();
  // The second pipe is tried only if the first was made. Otherwise it takes over the first one's
  // error, so that both results can be tested together below.
  auto out = in ? process::MakePipe() : base::Result<process::Pipe>(base::Fail(in.error()));
  std::optional<base::Error> session_error;
  if (!in || !out) {
    session_error = in ? out.error() : in.error();
  } else if (!options.session_factory) {
    // This branch comes before the factory is called because calling an empty function object
    // would throw or abort. The factory then receives the host's ends: the write end of the
    // child's input and the read end of its output.
    session_error = base::Error("no stdio session available");
  } else if (auto session = options.session_factory(std::move(in->write), std::move(out->read))) {
    infra.session = *session;
  } else {
    session_error = session.error();
  }
  if (session_error) {
    logger.Error("failed to create host session", "error", *session_error);
    shut_server();
    return std::nullopt;
  }
  // The opposite ends stay here for the child: it reads from the first pipe and writes to the
  // second.
  infra.child.in = std::move(in->read);
  infra.child.out = std::move(out->write);

  auto err = process::MakePipe();
  // release() gives up ownership of the raw descriptor, so err->read no longer closes what the
  // adopted pipe now uses.
  auto adopted = err ? PluginStderrPipe::Adopt(err->read.release())
                     : base::Result<std::shared_ptr<PluginStderrPipe>>(base::Fail(err.error()));
  if (!adopted) {
    logger.Error("failed to create stderr pipe", "error", adopted.error());
    (void)infra.session->ForceClose();
    shut_server();
    return std::nullopt;
  }
  infra.stderr_pipe = *adopted;
  infra.child.err = std::move(err->write);
  return infra;
}

}  // namespace

// Shared by both start routes, which test for the manager before they make an identity or touch
// the file system.
base::Error RpcManagerMissing() {
  return base::WrapWithMessage(shared::ErrInternal, fmt::format("{}: RpcManager not available",
                                                                shared::ErrInternal.Message()));
}

// Makes both the one-time password and the random part of the instance identity. A failing random
// source ends the start; there is no weaker substitute.
base::Result<std::string> PluginLauncher::newIdentityPart(std::size_t length) {
  auto text = plugin_host::generateRandomString(length, env_.options.random_source);
  if (!text) {
    // A one-time password or identity made from the clock could be guessed.
    return base::Fail(FailedToStart(
        fmt::format("cryptographic random source unavailable: {}", text.error().Message())));
  }
  return text;
}

// Starts a plugin under the given restart policy, leaving the choice of version to the resolver.
// Checks that can fail without side effects on the runtime come first, so until launchCommonTail
// an error return has no process, server or table entry to release.
base::Result<std::string> PluginLauncher::startPlugin(const std::string& name,
                                                      const std::string& policy,
                                                      std::int64_t delay_seconds,
                                                      const base::Signal& cancelled) {
  if (!env_.rpc_manager) {
    env_.logger.Error("cannot start plugin internal", "error",
                      "RpcManager dependency was not injected");
    return base::Fail(RpcManagerMissing());
  }
  env_.logger.Debug("starting plugin internal", "plugin", name);

  auto otp = newIdentityPart(kOTPLength);
  if (!otp) return base::Fail(otp.error());
  auto part = newIdentityPart(kInstancePartLength);
  if (!part) return base::Fail(part.error());
  // The identity is made before the version is looked up, because the event for a missing
  // executable has to carry one.
  auto identity = pluginidentity::Format(name, *part);
  if (!identity) {
    return base::Fail(base::Wrap(identity.error(), "format plugin instance identity"));
  }

  auto version = versions_.resolvePluginVersion(name, "");
  if (!version) {
    env_.logger.Error("failed to find plugin executable", "plugin", name, "error", version.error());
    events_.publishPluginEvent("error.restart-failed", *identity,
                               {{"error", "executable not found"}});
    return base::Fail(version.error());
  }
  const std::string path = base::PathJoin(version->Dir, version->Entrypoint);
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    // errno is copied at once, since the logging and string building that follow may overwrite it.
    const int cause = errno;
    if (cause == ENOENT) {
      env_.logger.Error("plugin executable not found", "plugin", name, "path", path);
      return base::Fail(shared::ErrPluginExecutableNotFound);
    }
    base::Error failure = base::PathError("stat", path, cause);
    env_.logger.Error("error checking plugin executable", "path", path, "error", failure);
    return base::Fail(base::WrapWithMessage(
        shared::ErrInternal, fmt::format("{}: error checking executable {}: {}",
                                         shared::ErrInternal.Message(), path, failure.Message())));
  }
  env_.logger.Debug("found plugin executable", "path", path);
  // A missing prerequisite is only logged, once for each one that is not running, and the launch
  // goes on. A plugin that cannot work without its provider must cope with that itself.
  for (const std::string& required : version->Requires) {
    if (!table_.isPluginRunning(required)) {
      env_.logger.Warn("on-demand plugin prerequisite unavailable", "reason",
                       "required capability is not installed", "action",
                       "install and configure the required provider plugin", "plugin", name,
                       "requires", required);
    }
  }
  // The signal is passed by address. That holds because launchCommonTail returns before this
  // function does; code that keeps the launch data longer would need another way to hold it.
  return launchCommonTail({.name = name,
                           .identity = *identity,
                           .otp = *otp,
                           .path = path,
                           .version = version->Version,
                           .policy = {policy, delay_seconds},
                           .cancelled = &cancelled});
}

// Gives back the identity of a running instance without starting anything; the caller cannot tell
// from the result whether the plugin is new. A new start uses the default restart policy and delay
// from the settings.
base::Result<std::string> PluginLauncher::startPluginUnlessRunning(const std::string& name,
                                                                   const base::Signal& cancelled) {
  if (auto running = table_.isPluginRunning(name)) return running->InstanceID;
  return startPlugin(name, settings_.defaultRestartPolicy(), settings_.defaultRestartDelaySecs(),
                     cancelled);
}

// Starts the requested version and, if that fails and fallback is allowed, the previous one. The
// result is then that of the fallback attempt, so the first version's error survives only in the
// log record written before it.
base::Result<std::string> PluginLauncher::startPluginWithVersion(const std::string& name,
                                                                 const std::string& version,
                                                                 bool fallback,
                                                                 const core::Metadata& metadata,
                                                                 const base::Signal& cancelled) {
  auto resolved = versions_.resolvePluginVersion(name, version);
  if (!resolved) return base::Fail(resolved.error());
  env_.logger.Debug("starting plugin with version", "plugin", name, "version", resolved->Version,
                    "entrypoint", resolved->Entrypoint);
  // Done only after the version has resolved, so a request for an unknown version leaves the
  // restart state as it was.
  restarts_.ResetRestartStateForPlugin(name);
  auto [policy, delay] = settings_.extractRestartPolicyFromMetadata(metadata);
  auto started = startPluginInternal(name, resolved->Version, resolved->Entrypoint, {policy, delay},
                                     cancelled);
  // A runtime that is stopping refuses the previous version as it refused this one, and a start a
  // stop cancelled is not to be made again.
  if (started || !fallback || cancelled.IsClosed() || env_.module_stop.IsClosed()) return started;
  // Without a version to fall back to, the start fails with its own error: the missing fallback
  // is told once, and not as the failure.
  auto previous = fallbackVersion(name);
  if (!previous) {
    env_.logger.Info("no fallback version available", "plugin", name, "error", previous.error());
    return started;
  }
  logging::LogDegradation(env_.logger, "plugin fallback start initiated",
                          "selected plugin version failed to start",
                          "inspect the selected version and verify fallback health",
                          "plugin start failed before fallback", started.error(), "plugin", name,
                          "version", resolved->Version);
  return attemptFallbackStart(name, *previous, metadata, cancelled);
}

// Reads the previous-version pointer in the plugin's directory. Its content later becomes part of
// a path, so a value that unsafePathElement rejects is reported as a version that was not found.
base::Result<std::string> PluginLauncher::fallbackVersion(const std::string& name) const {
  const std::string plugin_dir = base::PathJoin(settings_.pluginDirectoryPath(), name);
  auto previous = shared::ReadVersionPointer(plugin_dir, shared::kPreviousVersionFile);
  if (previous && unsafePathElement(*previous)) {
    return base::Fail(base::Errorf("version {} not found for plugin {}", *previous, name));
  }
  return previous;
}

// Starts the previous version and, once it has registered, makes it the active one. The pointer is
// written last, so a fallback that fails leaves the active version on disk unchanged.
base::Result<std::string> PluginLauncher::attemptFallbackStart(const std::string& name,
                                                               const std::string& previous,
                                                               const core::Metadata& metadata,
                                                               const base::Signal& cancelled) {
  const std::string plugin_dir = base::PathJoin(settings_.pluginDirectoryPath(), name);
  // The entrypoint is read from the fallback version's own manifest, because it may differ from
  // that of the version that failed. The restart policy still comes from the caller's metadata.
  auto manifest = shared::ParsePackageManifest(
      base::PathJoin(plugin_dir, previous, std::string(shared::kManifestFileName)));
  if (!manifest) {
    return base::Fail(
        base::Wrapf(manifest.error(), "fallback version {} has invalid manifest", previous));
  }
  env_.logger.Info("starting fallback version", "plugin", name, "version", previous);
  auto [policy, delay] = settings_.extractRestartPolicyFromMetadata(metadata);
  auto started =
      startPluginInternal(name, previous, manifest->Entrypoint, {policy, delay}, cancelled);
  if (!started) return started;
  // A failed write does not fail the start, as the plugin is already running. It is logged as a
  // degradation because the pointer on disk does not name the version in use.
  if (auto written = shared::WriteVersionPointer(plugin_dir, shared::kActiveVersionFile, previous);
      !written) {
    logging::LogDegradation(env_.logger, "plugin fallback state not persisted",
                            "active version pointer could not be updated",
                            "repair plugin directory permissions before the next restart",
                            "failed to update active version after fallback", written.error(),
                            "plugin", name, "version", previous);
  }
  return started;
}

// Starts a version whose entrypoint the caller already knows, so nothing is resolved here. With
// name "demo", version "1.0" and entrypoint "run", the path is demo/1.0/run below the plugin
// directory.
base::Result<std::string> PluginLauncher::startPluginInternal(const std::string& name,
                                                              const std::string& version,
                                                              const std::string& entrypoint,
                                                              RestartPolicy policy,
                                                              const base::Signal& cancelled) {
  if (!env_.rpc_manager) {
    env_.logger.Error("cannot start plugin internal", "error",
                      "RpcManager dependency was not injected");
    return base::Fail(RpcManagerMissing());
  }
  env_.logger.Debug("starting plugin internal", "plugin", name, "version", version, "entrypoint",
                    entrypoint);
  auto otp = newIdentityPart(kOTPLength);
  if (!otp) return base::Fail(otp.error());
  auto part = newIdentityPart(kInstancePartLength);
  if (!part) return base::Fail(part.error());
  const std::string path =
      base::PathJoin(settings_.pluginDirectoryPath(), name, version, entrypoint);
  struct stat info;
  // Only a missing file ends the start here. After another stat error the launch continues, and a
  // file that cannot be executed shows up as a spawn error.
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    env_.logger.Error("plugin executable not found", "path", path);
    return base::Fail(shared::ErrPluginExecutableNotFound);
  }
  // The name and the random part are joined by a dot: "demo" and "abcdefgh" give "demo.abcdefgh".
  return launchCommonTail({.name = name,
                           .identity = name + "." + *part,
                           .otp = *otp,
                           .path = path,
                           .version = version,
                           .policy = std::move(policy),
                           .cancelled = &cancelled});
}

// Carries a prepared launch through to a registered plugin and returns its identity. Who cleans up
// depends on how far it got: before the table accepts the instance, this function tears everything
// down itself; after that, the release and stop helpers do it by identity.
base::Result<std::string> PluginLauncher::launchCommonTail(Launch launch) {
  // Tested before anything is created, so a start that is already cancelled has nothing to undo.
  // Later cancellation is noticed in the wait for registration.
  if (launch.cancelled->IsClosed()) return base::Fail(PluginBeingStopped(launch.name));
  auto [plugin_context, cancel] = base::WithCancel(base::Context::Background());
  // The queue and the signal are shared by the service and the instance: the service gets them to
  // report on the registration, and the waiting code reads the queue through the instance.
  auto results = std::make_shared<plugin_host::RegistrationResultQueue>();
  auto done = std::make_shared<base::Signal>();

  // The service object reports to this runtime but never owns it: the runtime outlives every
  // instance it releases.
  std::shared_ptr<core::PluginControllerInterface> controller(std::shared_ptr<void>(),
                                                              &controller_);
  const plugin_host::PluginLimits& limits = settings_.pluginLimits();
  // A copy, so that the limits and timeouts read from the settings for this launch do not change
  // the options that later launches start from.
  plugin_host::PluginGRPCServerOptions service_options = env_.options.service_options;
  service_options.limits = limits;
  service_options.plugin_records = settings_.pluginRecordLimit();
  service_options.receive_reset_grace = settings_.receiveResetGrace();
  service_options.receive_send_timeout = settings_.receiveSendTimeout();
  auto service =
      plugin_host::NewPluginGRPCServer(launch.identity, launch.otp, env_.bus, env_.rpc_manager,
                                       settings_.currentHeartbeatIntervalSecs(), controller,
                                       results, done, std::move(service_options));
  std::optional<Infrastructure> infra;
  if (service) {
    infra = setupPluginInfrastructureStdio(env_.options, env_.logger, *service, limits);
  }
  // Reached when the service could not be made or when the setup failed. The setup has already
  // undone its own work, so only the context is left to cancel.
  if (!infra) {
    cancel();
    return base::Fail(FailedToStart("failed to setup plugin infrastructure"));
  }

  auto inst =
      std::make_shared<PluginInstance>(launch.name, launch.identity, launch.version, launch.policy,
                                       PluginLaunchResources{
                                           .session = infra->session,
                                           .service = infra->service,
                                           .server = infra->server,
                                           .context = plugin_context,
                                           .cancel = cancel,
                                           .stderr_pipe = infra->stderr_pipe,
                                           .registration_result = results,
                                           .registration_done = done,
                                       });

  // A refused instance is in no table, so no stop would ever find it and its parts are shut down
  // here one by one. The refusal is either a collision of identities, reported as an existing
  // resource, or a runtime that is stopping.
  if (auto refused = table_.registerPluginInstance(inst)) {
    const bool collision = *refused == InstanceTable::Refusal::kCollision;
    if (collision) env_.logger.Error("plugin id collision detected", "plugin_id", launch.identity);
    cancel();
    (void)infra->session->ForceClose();
    infra->stderr_pipe->Stop();
    infra->service->Stop();
    infra->server->Shutdown(std::chrono::system_clock::now());
    return base::Fail(collision ? shared::ErrResourceAlreadyExists
                                : FailedToStart("plugin runtime is stopping"));
  }

  // The child learns its identity and one-time password from these two variables, the same values
  // that the service was created with.
  std::vector<std::string> env = childEnvironment(
      process::CurrentEnvironment(),
      {{kInstanceEnvironmentName, launch.identity}, {kOTPEnvironmentName, launch.otp}});
  // A stop that takes the instance out of the table meanwhile must either find the process or
  // keep it from starting.
  std::optional<base::Error> spawn_error = inst->startProcess([&] {
    // Runs only if the instance still allows a start. After a planned stop, startProcess returns
    // an error without calling this, so spawn_error covers both a refused start and a failed
    // spawn.
    return ChildProcess::Spawn(launch.path, env, infra->child.in.get(), infra->child.out.get(),
                               infra->child.err.get());
  });
  // Closes the host's copies of the child's pipe ends, whether or not the spawn worked. If the
  // write ends of output and error stayed open here, the host would never read end-of-file after
  // the child exits.
  infra->child = {};
  if (spawn_error) {
    env_.logger.Error("failed to start plugin process", "plugin", launch.name, "error",
                      *spawn_error);
    // The event goes out before the cleanup, which releases the instance it refers to.
    events_.publishPluginEvent("error.processstart", launch.identity,
                               {{"error", spawn_error->Message()}});
    release_.cleanupPluginResourcesStdio(launch.identity, inst, false, "error");
    return base::Fail(
        FailedToStart(fmt::format("failed to execute command: {}", spawn_error->Message())));
  }
  // Set at this point, because the absence of a spawn error means that startProcess has stored the
  // process.
  const std::shared_ptr<ChildProcess> process = inst->StartedProcess();
  table_.addSpawnedChild(process, launch.identity);
  env_.logger.Debug("plugin process started", "plugin_id", launch.identity, "pid",
                    static_cast<std::int64_t>(process->pid()));
  events_.publishPluginEvent("starting", launch.identity);

  // Monitoring must be running before the wait, which blocks this thread until the plugin
  // registers, its session ends, a stop arrives or the time runs out.
  supervision_.startPluginMonitoringStdio(inst);
  auto registered = waitForPluginRegistration(inst, *launch.cancelled);
  if (!registered) return registered;
  // Reached only by a registered plugin, so an attempt that fails earlier is not recorded as
  // ready.
  restarts_.recordReady(launch.name);
  events_.onPluginReady(launch.name, launch.identity);
  return registered;
}

// Blocks until the registration is decided and turns each way of ending into a result. The outer
// optional tells whether there was an answer at all, the inner result whether the plugin was
// accepted. An answer that did arrive wins over a stop or cancellation at the same moment, as the
// branches for those require an empty outcome.
base::Result<std::string> PluginLauncher::waitForPluginRegistration(
    const std::shared_ptr<PluginInstance>& inst, const base::Signal& cancelled) {
  const std::chrono::nanoseconds timeout = settings_.currentPluginStartTimeout();
  env_.logger.Debug("waiting for plugin to register", "plugin_id", inst->InstanceID, "timeout",
                    timeout);
  // The serve task reports a session that failed; one closed by the release of an exited
  // instance ends serving without a report, so the end of the serve task ends the wait too.
  base::Signal ended;
  // WaitUntil watches a single signal, so the module's stop, the end of serving and the
  // cancellation all close this one. The code after the wait asks each source in turn to learn
  // which it was.
  const auto on_stop = env_.module_stop.OnClose([&ended] { ended.Close(); });
  const auto on_serve_end = inst->serveEnded().OnClose([&ended] { ended.Close(); });
  const auto on_cancel = cancelled.OnClose([&ended] { ended.Close(); });
  auto outcome = inst->RegistrationResult->WaitUntil(base::Monotonic().After(timeout), ended);
  // The callbacks hold a reference to the local signal, so they must be removed before this
  // function returns; a later close would otherwise reach a destroyed object.
  env_.module_stop.RemoveOnClose(on_stop);
  inst->serveEnded().RemoveOnClose(on_serve_end);
  cancelled.RemoveOnClose(on_cancel);
  // An answer may have been queued just as serving ended, so the queue is looked at once more. If
  // it is empty, an error is put in its place, and the instance then goes through the same stop as
  // a refused plugin.
  if (!outcome && inst->serveEnded().IsClosed()) {
    outcome = inst->RegistrationResult->TryTake();
    if (!outcome)
      outcome = base::Result<>(base::Fail(base::Error("plugin ended before registering")));
  }
  if (!outcome && env_.module_stop.IsClosed()) {
    // The module's Stop stops every instance still in the table, this one included.
    return base::Fail(FailedToStart("plugin runtime is stopping"));
  }
  if (!outcome && cancelled.IsClosed()) {
    // Given up as on a time-out; the stop that cancelled the start stops the instance with the
    // others of its name.
    env_.logger.Info("plugin start cancelled by a stop of the plugin", "plugin_id",
                     inst->InstanceID);
    inst->GrpcServiceImpl->SignalRegistrationDone();
    return base::Fail(PluginBeingStopped(inst->PluginName));
  }
  // Neither an answer nor one of the signals explains the end of the wait, so the time ran out.
  if (!outcome) {
    // The cast drops fractions: a timeout of 2500 ms appears as 2 s in the returned message, while
    // the log record keeps the full value.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
    env_.logger.Error("timeout waiting for plugin to register", "plugin_id", inst->InstanceID,
                      "timeout", timeout, "setting", kPluginStartTimeoutKey);
    events_.publishPluginEvent("error.registertimeout", inst->InstanceID);
    // The registration is given up before the instance is stopped. The stop is made in this call,
    // so the caller gets the time-out error only after it has returned.
    inst->GrpcServiceImpl->SignalRegistrationDone();
    (void)stopper_.stopPluginDetailed(inst->InstanceID, "timeout");
    return base::Fail(
        base::WrapWithMessage(shared::ErrOperationTimedOut,
                              fmt::format("{}: plugin {} did not register within {} s ({})",
                                          shared::ErrOperationTimedOut.Message(), inst->InstanceID,
                                          seconds, kPluginStartTimeoutKey)));
  }
  // The plugin was refused or ended early. Its stop runs as a separate task, so the caller gets
  // the error without waiting for it; the task copies the identity and does not depend on the
  // instance reference.
  if (!*outcome) {
    env_.logger.Error("plugin registration failed", "plugin_id", inst->InstanceID, "error",
                      outcome->error());
    // A refused plugin would otherwise stay in the table, and every later start of its name
    // would find it running.
    env_.tasks.Go("stop-refused-plugin", [this, id = inst->InstanceID] {
      (void)stopper_.stopPluginDetailed(id, "error");
    });
    return base::Fail(FailedToStart(outcome->error().Message()));
  }
  // The identity is returned only once the table has recorded the registration. If it cannot, the
  // start counts as failed even though the plugin itself was accepted.
  if (auto unrecorded = table_.recordRegistration(*inst)) {
    env_.logger.Error("plugin registration could not be recorded", "plugin_id", inst->InstanceID,
                      "error", *unrecorded);
    return base::Fail(FailedToStart(unrecorded->Message()));
  }
  env_.logger.Debug("plugin registered", "plugin_id", inst->InstanceID);
  return inst->InstanceID;
}

}  // namespace belmoric::plugin_runtime
