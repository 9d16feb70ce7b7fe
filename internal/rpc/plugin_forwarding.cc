// The plugin leg of the RPC manager: plugin streams, stop reasons, and requests waiting for a
// plugin's reply.
#include <optional>
#include <utility>

#include "internal/base/saturating_duration.h"
#include "internal/rpc/errors.h"
#include "internal/rpc/rpc_manager.h"

namespace belmoric::rpc {
namespace {

// Keys with this prefix are kept from plugins: ForwardToPlugin sets "__source" itself and drops
// such keys from a reply, so a plugin cannot hand its caller an "__rpc_error_source".
constexpr char kReservedPrefix[] = "__";
// Quoted when a stream goes and no stop reason was recorded for its plugin.
constexpr char kCrashReason[] = "crash";

bool IsReserved(const std::string& key) {
  return key.starts_with(kReservedPrefix);
}

std::string PendingCanceledText(const std::string& plugin_id, const std::string& reason) {
  return "plugin " + plugin_id + " stopped (" + reason + ") while request was pending";
}

// "plugin gone: <why>", keeping ErrPluginGone's identity.
base::Error PluginGoneError(const std::string& why) {
  return base::WrapWithMessage(ErrPluginGone, ErrPluginGone.Message() + ": " + why);
}

}  // namespace

std::shared_ptr<core::PluginStreamHandle> RpcManager::RegisterPluginStream(
    const std::string& plugin_id, std::shared_ptr<core::PluginRpcStream> stream) {
  if (!stream) return nullptr;
  auto record = std::make_shared<StreamRecord>();
  record->state = std::make_shared<PluginStreamState>(std::move(stream), options_.wedge_timeout,
                                                      senders_, closing_);
  std::shared_ptr<StreamRecord> replaced;  // let go of after the lock
  {
    base::WriterLock lock(mu_);
    logger_.Debug("registering stream for plugin", "plugin_id", plugin_id, "stream_id",
                  record->state->StreamID());
    // Requests pending on a replaced stream stay: their replies are matched by request id and
    // plugin, on whichever stream they arrive.
    auto& slot = plugin_streams_[plugin_id];
    // Successive records of a plugin share one removal cell. A request that was routed to stream
    // A, since replaced by B, can then read from A's record the reason B was removed with.
    record->removed_with =
        slot ? slot->removed_with : std::make_shared<std::optional<std::string>>();
    replaced = std::exchange(slot, record);
  }
  return record->state;
}

// Takes out the plugin's stream and fails its pending requests. Stream id 0 means whichever stream
// is current; the result is true only when a stream was removed.
bool RpcManager::UnregisterPluginStream(const std::string& plugin_id, std::uint64_t stream_id) {
  std::shared_ptr<StreamRecord> removed;  // let go of after the lock
  base::WriterLock lock(mu_);
  auto found = plugin_streams_.find(plugin_id);
  if (found == plugin_streams_.end()) {
    // Without a stream to stop, a leftover reason would be quoted for the plugin's next stream.
    plugin_stop_reasons_.erase(plugin_id);
    return false;
  }
  // A late removal by a stream that has been replaced leaves the newer one, and its stop reason.
  if (stream_id != 0 && found->second->state->StreamID() != stream_id) return false;

  removed = std::move(found->second);
  plugin_streams_.erase(found);
  logger_.Debug("unregistering stream for plugin", "plugin_id", plugin_id, "stream_id",
                removed->state->StreamID());
  std::string reason = kCrashReason;
  if (auto recorded = plugin_stop_reasons_.find(plugin_id);
      recorded != plugin_stop_reasons_.end()) {
    reason = std::move(recorded->second);
    // A reason serves one removal; the next stream starts without one.
    plugin_stop_reasons_.erase(recorded);
  }
  *removed->removed_with = reason;
  // Still under the lock that removed the stream: a request is either registered by now and
  // cancelled here, or it comes later and finds no stream.
  CancelPendingRequestsForPluginLocked(plugin_id, reason);
  return true;
}

// Must come before UnregisterPluginStream, which uses the reason up. It stops nothing by itself,
// and a later call overwrites an earlier reason.
void RpcManager::SetPluginStopReason(const std::string& plugin_id, const std::string& reason) {
  base::WriterLock lock(mu_);
  plugin_stop_reasons_[plugin_id] = reason;
}

// The caller holds mu_ for writing. Each waiting request gets a result marked `gone`, which wakes
// ForwardToPlugin before its time-out.
void RpcManager::CancelPendingRequestsForPluginLocked(const std::string& plugin_id,
                                                      const std::string& reason) {
  std::size_t count = 0;
  for (auto pending = pending_requests_.begin(); pending != pending_requests_.end();) {
    if (pending->second.plugin_id != plugin_id) {
      ++pending;
      continue;
    }
    PluginResult gone{{}, true};
    gone.call.set_call_type(::plugin::v1::RpcCall::PLUGIN_RESPONSE);
    gone.call.set_request_id(pending->first);
    gone.call.set_error(PendingCanceledText(plugin_id, reason));
    if (pending->second.response->TryPut(std::move(gone))) {
      logger_.Debug("canceled pending request", "plugin_id", plugin_id, "request_id",
                    pending->first, "reason", reason);
    } else {
      logger_.Warn("plugin disconnect response not delivered", "reason",
                   "pending response channel is blocked", "action",
                   "inspect plugin rpc response handling and caller timeouts", "plugin_id",
                   plugin_id, "request_id", pending->first, "disconnect_reason", reason);
    }
    // The entry goes even if its slot refused the result; erase returns the next entry, so the
    // loop stays valid.
    pending = pending_requests_.erase(pending);
    ++count;
  }
  if (count > 0) {
    logger_.Info("pending requests canceled for stopped plugin", "plugin_id", plugin_id, "count",
                 count, "reason", reason);
  }
}

// Hands a reply to the request waiting for it. The id and the plugin must both match, so a reply
// from another plugin leaves the request pending.
void RpcManager::HandlePluginResponse(const std::string& plugin_id, ::plugin::v1::RpcCall call) {
  // Copied because `call` is moved into the slot while the records below still need the id.
  std::string request_id = call.request_id();
  bool expected = false;
  bool delivered = false;
  {
    base::WriterLock lock(mu_);
    auto pending = pending_requests_.find(request_id);
    if (pending != pending_requests_.end() && pending->second.plugin_id == plugin_id) {
      expected = true;
      std::shared_ptr<ResponseSlot> response = std::move(pending->second.response);
      // Taken out before delivery, so a second reply with this id counts as unexpected.
      pending_requests_.erase(pending);
      delivered = response->TryPut(PluginResult{std::move(call), false});
    }
  }
  if (!expected) {
    logger_.Debug("unexpected plugin response ignored", "request_id", request_id, "plugin_id",
                  plugin_id);
  } else if (!delivered) {
    logger_.Debug("plugin response arrived without a listener", "request_id", request_id,
                  "plugin_id", plugin_id);
  }
}

// The configured time-out if it is positive, else the fallback. It is read for each request, so a
// changed setting applies from the next one.
std::chrono::nanoseconds RpcManager::ResponseTimeout() const {
  if (agent_cfg_ != nullptr) {
    if (std::int64_t seconds = agent_cfg_->GetRpcDefaultTimeoutSeconds(); seconds > 0) {
      // A plain conversion to 64-bit nanoseconds would overflow above about 9.2 billion seconds.
      return base::SaturatingSeconds(seconds);
    }
  }
  return options_.fallback_response_timeout;
}

// fetch_add returns the old count, so a count of 0 gives "agent-1". Relaxed order is enough, as
// the ids need only be distinct.
std::string RpcManager::GenerateRequestID() {
  return "agent-" + std::to_string(next_request_id_.fetch_add(1, std::memory_order_relaxed) + 1);
}

// Does nothing when a reply or a cancellation has already taken the entry.
void RpcManager::RemovePendingRequest(const std::string& request_id) {
  base::WriterLock lock(mu_);
  pending_requests_.erase(request_id);
}

// Registers the request, sends it and blocks until a reply, a cancellation or the time-out.
// `record` is the stream routing found, passed by value because a newer one may take its place.
core::RpcReply RpcManager::ForwardToPlugin(const std::string& exchange, const std::string& method,
                                           const std::string& source,
                                           const core::Metadata& metadata,
                                           const std::string& payload, const std::string& plugin_id,
                                           std::shared_ptr<StreamRecord> record) {
  const std::string request_id = GenerateRequestID();
  // Read before mu_ is taken, so a slow settings lookup does not hold up stream changes or
  // replies.
  const std::chrono::nanoseconds response_timeout = ResponseTimeout();
  // Shared with the pending entry, so whichever side finishes last still has a valid slot.
  auto response = std::make_shared<ResponseSlot>();
  std::optional<std::string> gone_with;
  {
    base::WriterLock lock(mu_);
    // The stream may have gone since routing found it. Its removal cancelled every request
    // pending then, so a request registered now would wait for a reply that cannot come.
    if (auto current = plugin_streams_.find(plugin_id); current == plugin_streams_.end()) {
      gone_with = record->removed_with->value_or(kCrashReason);
    } else {
      // A newer stream of the same plugin replaced it: that is where requests go now.
      record = current->second;
      // Registered before the send, since a reply may arrive before Send returns.
      pending_requests_.emplace(request_id, RequestState{plugin_id, response});
    }
  }
  if (gone_with) {
    logger_.Debug("canceled pending request", "plugin_id", plugin_id, "request_id", request_id,
                  "reason", *gone_with);
    return InternalFailure(PluginGoneError(PendingCanceledText(plugin_id, *gone_with)));
  }

  ::plugin::v1::RpcCall call;
  call.set_request_id(request_id);
  call.set_call_type(::plugin::v1::RpcCall::AGENT_REQUEST);
  call.set_exchange(exchange);
  call.set_method_topic(method);
  call.set_payload(payload);
  auto& call_metadata = *call.mutable_metadata();
  call_metadata.insert(metadata.begin(), metadata.end());
  // Assigned after the insert so that it overwrites a "__source" the caller put in its metadata.
  call_metadata["__source"] = source;
  logger_.Trace("forwarding request to plugin", "req_id", request_id, "plugin_id", plugin_id,
                "exchange", exchange, "method", method);

  if (auto sent = record->state->Send(std::move(call)); !sent) {
    RemovePendingRequest(request_id);
    logger_.Error("error sending request to plugin", "plugin_id", plugin_id, "exchange", exchange,
                  "method", method, "error", sent.error());
    return InternalFailure(
        base::Wrapf(sent.error(), "failed to forward request to plugin {}", plugin_id));
  }

  // The time-out starts once the send is done; time spent in Send comes on top of it.
  std::optional<PluginResult> result = response->WaitFor(response_timeout);
  if (!result) {
    RemovePendingRequest(request_id);
    logger_.Error("timeout waiting for response from plugin", "plugin_id", plugin_id, "exchange",
                  exchange, "method", method);
    return InternalFailure(base::Errorf("timeout waiting for response from plugin {}", plugin_id));
  }
  // The error text was composed at cancellation, giving for example "plugin gone: plugin
  // db.aaaa1111 stopped (crash) while request was pending".
  if (result->gone) {
    return InternalFailure(PluginGoneError(result->call.error()));
  }

  core::RpcReply reply;
  reply.payload = std::move(*result->call.mutable_payload());
  for (const auto& [key, value] : result->call.metadata()) {
    if (!IsReserved(key)) reply.metadata.emplace(key, value);
  }
  // A handler's failure keeps the reply's payload and ordinary metadata, and does not go through
  // InternalFailure, so callers can tell it from a failure of the forwarding itself.
  if (!result->call.error().empty()) {
    reply.error = base::Error("plugin handler error: " + result->call.error());
  }
  return reply;
}

}  // namespace belmoric::rpc
