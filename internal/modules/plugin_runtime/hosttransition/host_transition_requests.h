#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/file_system.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/rpc_handler.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_coordinator.h"

namespace belmoric::plugin_runtime {

// Only the "actions" plugin drives host transitions: the caller must be one of its instances.
base::Result<> authorizeHostTransitionCaller(const std::string& caller);

// The three host-transition methods of "actions.v1.core" and the coordinator behind them, made
// on the first request next to the database file. A receipts file that cannot be opened fails
// that request and is tried again on the next one; one that is not the agent's own is named in
// one WARN.
class hostTransitionRequests {
 public:
  // The runtime's read of a setting through the configuration service, with a fallback.
  using FetchConfigValue =
      std::function<std::string(std::string_view key, const std::string& fallback)>;

  hostTransitionRequests(FetchConfigValue fetchConfigValue,
                         std::shared_ptr<hostTransitionLifecycle> lifecycle, logging::Logger logger,
                         const base::Clock& wall, base::FileSystem& fs);

  core::RpcReply handlePrepareHostTransition(const std::string& caller, const std::string& payload);
  core::RpcReply handleQueryHostTransition(const std::string& caller, const std::string& payload);
  core::RpcReply handleRestoreHostTransition(const std::string& caller, const std::string& payload);

  // The coordinator, created on first use.
  base::Result<std::shared_ptr<hostTransitionCoordinator>> getHostTransitionCoordinator();
  // The coordinator if a request has created it, else null: "expected_host_transition" reads
  // the expected transition from it and counts its absence as none.
  std::shared_ptr<hostTransitionCoordinator> existingHostTransitionCoordinator();

 private:
  template <class Request, class Call>
  core::RpcReply serve(const std::string& caller, const std::string& payload,
                       std::string_view request_name, logging::Level level,
                       std::string_view message, Call&& call);
  // Logs the record of a served request and encodes its reply.
  core::RpcReply recorded(logging::Level level, std::string_view message,
                          const base::Result<actions::v1::HostTransitionReceipt>& receipt);

  const FetchConfigValue fetchConfigValue;
  const std::shared_ptr<hostTransitionLifecycle> lifecycle;
  const logging::Logger logger;
  const base::Clock& wall;
  base::FileSystem& fs;
  base::Mutex hostTransitionMu;
  std::shared_ptr<hostTransitionCoordinator> coordinator BELMORIC_GUARDED_BY(hostTransitionMu);
  // Whether the WARN of a receipts file that is not the agent's own has been written.
  bool receiptsRefusalReported BELMORIC_GUARDED_BY(hostTransitionMu) = false;
};

// The method table of "actions.v1.core" bound to `requests`, for GetRpcHandlers.
std::map<std::string, core::RpcHandlerFunc> hostTransitionRpcHandlers(
    std::shared_ptr<hostTransitionRequests> requests);

}  // namespace belmoric::plugin_runtime
