/*
 * Serves the host-transition RPC methods: each handler goes through serve, which checks the
 * caller, decodes the payload, obtains the coordinator and passes its receipt to recorded for
 * logging and encoding. A failure at any step becomes the error of the reply and ends the request
 * there. The coordinator is opened on demand under hostTransitionMu, and a failed attempt leaves
 * it unset, so the next request starts over. Once it exists, later requests share it and neither
 * read the setting nor open the file again.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"

#include <fmt/format.h>

#include "internal/actionsproto/enum_text.h"
#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/own_file.h"
#include "internal/config/setting_values.h"
#include "internal/modules/plugin_runtime/hosttransition/wire_format_error.h"
#include "internal/pluginidentity/identity.h"

namespace belmoric::plugin_runtime {
namespace {

namespace v1 = actions::v1;

core::RpcReply failure(base::Error err) {
  core::RpcReply reply;
  reply.error = std::move(err);
  return reply;
}

// An unset message field reads as a default instance in protobuf, so only has_identity tells a
// missing identity from an empty one. The coordinator receives null for a missing one and must be
// able to refuse it.
const v1::HostTransitionIdentity* identityOf(const auto& request) {
  return request.has_identity() ? &request.identity() : nullptr;
}

}  // namespace

// The caller needs an instance suffix: "actions.Ab12Cd34" passes, while the bare "actions" does
// not. Quoting keeps an empty caller visible in the message.
base::Result<> authorizeHostTransitionCaller(const std::string& caller) {
  if (!pluginidentity::BelongsTo(caller, "actions")) {
    return base::Fail(
        base::Errorf("unauthorized host transition caller {}", base::GoQuote(caller)));
  }
  return {};
}

// Opens nothing yet. wall and fs are kept as references, so both must outlive this object.
hostTransitionRequests::hostTransitionRequests(FetchConfigValue fetchConfigValue,
                                               std::shared_ptr<hostTransitionLifecycle> lifecycle,
                                               logging::Logger logger, const base::Clock& wall,
                                               base::FileSystem& fs)
    : fetchConfigValue(std::move(fetchConfigValue)),
      lifecycle(std::move(lifecycle)),
      logger(std::move(logger)),
      wall(wall),
      fs(fs) {}

// Authorises the caller, decodes the request, hands it to the coordinator and records the
// outcome: the steps every host-transition method takes, in this order.
template <class Request, class Call>
core::RpcReply hostTransitionRequests::serve(const std::string& caller, const std::string& payload,
                                             std::string_view request_name, logging::Level level,
                                             std::string_view message, Call&& call) {
  // Comes first so that a refused caller causes no decoding, no read of the setting and no access
  // to the receipts file.
  if (auto allowed = authorizeHostTransitionCaller(caller); !allowed)
    return failure(allowed.error());
  Request request;
  // An empty payload parses successfully; it yields a request without an identity, which is
  // refused later, by the coordinator.
  if (!request.ParseFromString(payload)) {
    return failure(
        base::Wrapf(invalidWireFormat(), "decode host transition {} request", request_name));
  }
  auto coordinator = getHostTransitionCoordinator();
  if (!coordinator) return failure(coordinator.error());
  return recorded(level, message, call(**coordinator, request));
}

core::RpcReply hostTransitionRequests::handlePrepareHostTransition(const std::string& caller,
                                                                   const std::string& payload) {
  return serve<v1::HostTransitionPreparationRequest>(
      caller, payload, "preparation", logging::kLevelInfo, "host transition preparation recorded",
      [](hostTransitionCoordinator& coordinator, const auto& request) {
        return coordinator.Prepare(identityOf(request));
      });
}

core::RpcReply hostTransitionRequests::handleQueryHostTransition(const std::string& caller,
                                                                 const std::string& payload) {
  return serve<v1::HostTransitionQueryRequest>(
      caller, payload, "query", logging::kLevelDebug, "host transition receipt queried",
      [](hostTransitionCoordinator& coordinator, const auto& request) {
        return coordinator.Query(identityOf(request));
      });
}

core::RpcReply hostTransitionRequests::handleRestoreHostTransition(const std::string& caller,
                                                                   const std::string& payload) {
  return serve<v1::HostTransitionRestorationRequest>(
      caller, payload, "restoration", logging::kLevelInfo, "host transition restoration recorded",
      [](hostTransitionCoordinator& coordinator, const auto& request) {
        return coordinator.Restore(identityOf(request), request.expected_receipt_revision());
      });
}

core::RpcReply hostTransitionRequests::recorded(
    logging::Level level, std::string_view message,
    const base::Result<v1::HostTransitionReceipt>& receipt) {
  if (!receipt) return failure(receipt.error());
  // Encoded before logging, so the record is written only for a request whose reply carries the
  // receipt.
  auto payload = marshalHostTransitionReceipt(*receipt);
  if (!payload) return failure(payload.error());
  logger.Log(level, message, "transition_id", receipt->identity().transition_id(), "state",
             actionsproto::EnumText(receipt->state()), "revision", receipt->revision());
  core::RpcReply reply;
  reply.payload = std::move(*payload);
  return reply;
}

base::Result<std::shared_ptr<hostTransitionCoordinator>>
hostTransitionRequests::getHostTransitionCoordinator() {
  // Held through the whole opening: two first requests at once would otherwise build two stores on
  // one file, each rewriting it from its own map. It is released on return, so the coordinator's
  // own work runs outside this lock.
  base::MutexLock lock(hostTransitionMu);
  if (coordinator) return coordinator;
  // Read on each attempt until a coordinator exists, so a corrected setting takes effect with the
  // next request. A later change has no effect on the open store.
  const std::string data = config::DataDirectoryOf(fetchConfigValue("database.db_file_path", ""));
  if (data.empty()) {
    return base::Fail(
        base::Error("database path is unavailable for durable host transition receipts"));
  }
  const std::string path = base::PathJoin(data, kHostTransitionReceiptsFile);
  auto store = newFileHostTransitionStore(path, fs);
  if (!store) {
    // Each request fails with the reason; the plugin may ask again and again, the log says it once.
    if (base::Is(store.error(), base::ErrNotOwnFile) && !receiptsRefusalReported) {
      // Stays set for the life of this object, so a later refusal still fails its request but adds
      // no second WARN.
      receiptsRefusalReported = true;
      logging::LogDegradation(
          logger, "host transition receipts refused",
          fmt::format("the receipts file is not the agent's own: {}", store.error().Message()),
          "no host transition is prepared, queried or restored until the file is the agent's "
          "user's alone and closed to group and others, or moved away",
          "receipts ownership failure details", store.error(), "file", path);
    }
    return base::Fail(store.error());
  }
  // Assigned only after the store has opened; every failure above returns with the member still
  // null.
  coordinator = newHostTransitionCoordinator(std::move(*store), lifecycle, wall);
  return coordinator;
}

// Never opens the store, so asking has no side effect. The returned shared pointer keeps the
// coordinator alive after the lock is released.
std::shared_ptr<hostTransitionCoordinator>
hostTransitionRequests::existingHostTransitionCoordinator() {
  base::MutexLock lock(hostTransitionMu);
  return coordinator;
}

std::map<std::string, core::RpcHandlerFunc> hostTransitionRpcHandlers(
    std::shared_ptr<hostTransitionRequests> requests) {
  using Handler =
      core::RpcReply (hostTransitionRequests::*)(const std::string&, const std::string&);
  auto bind = [requests](Handler handler) -> core::RpcHandlerFunc {
    // The lambda holds a shared pointer, so the handler table keeps the object alive. The caller
    // is the source given by the RPC layer, not anything the payload claims; exchange, method and
    // metadata are ignored.
    return [requests, handler](const std::string&, const std::string&, const std::string& source,
                               const core::Metadata&, const std::string& payload) {
      return ((*requests).*handler)(source, payload);
    };
  };
  return {
      {"prepare_host_transition", bind(&hostTransitionRequests::handlePrepareHostTransition)},
      {"query_host_transition", bind(&hostTransitionRequests::handleQueryHostTransition)},
      {"restore_host_transition", bind(&hostTransitionRequests::handleRestoreHostTransition)},
  };
}

}  // namespace belmoric::plugin_runtime
