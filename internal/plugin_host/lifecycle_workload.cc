/*
 * Passes an admitted plugin's report of being idle or busy on to the controller, with its workload
 * class and detail. A report of any other state is refused before the controller hears of it.
 */
#include <fmt/format.h>

#include "internal/plugin_host/plugin_lifecycle.h"

namespace belmoric::plugin_host {
namespace {

// The enumerator's name, or its number when it has none (an open enumeration keeps unknown
// numbers).
std::string WorkloadStateText(int state) {
  if (::plugin::v1::WorkloadState_IsValid(state)) {
    // WorkloadState_Name gives an empty string for a number it does not know, hence the check
    // before it.
    return ::plugin::v1::WorkloadState_Name(static_cast<::plugin::v1::WorkloadState>(state));
  }
  return std::to_string(state);
}

}  // namespace

namespace pb = ::plugin::v1;

grpc::Status PluginLifecycle::ReportWorkloadState(const CallCredentials& caller,
                                                  const pb::ReportWorkloadStateRequest& request) {
  auto name = registration_.Admit(caller, request);
  if (!name) return name.error();
  const int state = request.state();
  if (state != pb::WORKLOAD_STATE_IDLE && state != pb::WORKLOAD_STATE_BUSY) {
    return grpc::Status(
        grpc::StatusCode::INVALID_ARGUMENT,
        fmt::format("workload state must be IDLE or BUSY, got {}", WorkloadStateText(state)));
  }
  // Only two states get this far, so false means idle and never an unknown state.
  const bool busy = state == pb::WORKLOAD_STATE_BUSY;
  env_.controller->NotifyPluginWorkloadState(env_.plugin_id, busy, request.workload_class(),
                                             request.detail());
  // Logged after the controller was told, so the record stands for a report already passed on.
  logger_.Debug("plugin reported workload state", "plugin_name", *name, "plugin_id", env_.plugin_id,
                "busy", busy, "workload_class", request.workload_class(), "detail",
                request.detail());
  return grpc::Status::OK;
}

}  // namespace belmoric::plugin_host
