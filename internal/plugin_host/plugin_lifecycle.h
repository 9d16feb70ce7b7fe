#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/plugin_host/plugin_bus_access.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/plugin_service_part.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The plugin runtime's side of one plugin start's registration: the outcome of every Register
// call is offered to the queue (capacity one; a full queue drops it), then the done signal closes.
using RegistrationResultQueue = base::OneShot<base::Result<>>;

// The plugin's lifecycle as the runtime sees it: Register and its report to the runtime, the
// heartbeat a registered plugin's service publishes, and what the plugin reports of itself
// (ready, start failed, draining, its workload). Register and its report: lifecycle_register.cc;
// ready, start failed, drain and the heartbeat: lifecycle_reports.cc; the workload:
// lifecycle_workload.cc.
//
// The heartbeat task is the service's (see PluginServicePart). It reads the drop counters of
// `bus`, and NotifyReady waits for the newest stream of `rpc_stream`; both are the service's and
// outlive this object.
//
// register_mu_ serialises Register calls: it is held from the registration's decision to its
// report to the runtime, and nothing waits under it.
class PluginLifecycle : private PluginServicePart {
 public:
  PluginLifecycle(const PluginServiceEnv& env, PluginRegistration& registration, PluginCallLog& log,
                  base::TaskGroup& tasks, std::int64_t heartbeat_interval_sec,
                  std::shared_ptr<RegistrationResultQueue> register_chan,
                  std::shared_ptr<base::Signal> registration_done, const PluginBusAccess& bus,
                  PluginRpcStream& rpc_stream)
      : PluginServicePart(env, registration, log, tasks),
        registrar_(registration),
        heartbeatIntervalSec(heartbeat_interval_sec),
        registerChan(std::move(register_chan)),
        registrationDone(std::move(registration_done)),
        bus_(bus),
        rpc_stream_(rpc_stream) {}

  grpc::Status Register(const ::plugin::v1::RegisterRequest& request,
                        ::plugin::v1::RegisterResponse& response);
  grpc::Status NotifyReady(const CallCredentials& caller,
                           const ::plugin::v1::NotifyReadyRequest& request);
  grpc::Status NotifyStartFailed(const CallCredentials& caller,
                                 const ::plugin::v1::NotifyStartFailedRequest& request);
  grpc::Status BeginDrain(const CallCredentials& caller,
                          const ::plugin::v1::BeginDrainRequest& request);
  grpc::Status ReportWorkloadState(const CallCredentials& caller,
                                   const ::plugin::v1::ReportWorkloadStateRequest& request);

  // Closes the runtime's registration-done signal; idempotent.
  void SignalRegistrationDone();

 private:
  void signalRegistrationResult(const base::Result<>& outcome);
  void pluginHeartbeat();

  // The part's own registration, which only Register changes.
  PluginRegistration& registrar_;
  const std::int64_t heartbeatIntervalSec;
  const std::shared_ptr<RegistrationResultQueue> registerChan;
  const std::shared_ptr<base::Signal> registrationDone;
  const PluginBusAccess& bus_;
  PluginRpcStream& rpc_stream_;
  // Serialises Register calls, so that their outcomes reach the runtime in the order in which
  // the registration decided them.
  base::Mutex register_mu_;
};

}  // namespace belmoric::plugin_host
