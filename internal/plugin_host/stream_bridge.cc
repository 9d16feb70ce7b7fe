#include "internal/plugin_host/stream_bridge.h"

#include <functional>
#include <utility>

#include "internal/bus/socket/errors.h"
#include "internal/plugin_host/bridge_frame.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/status_error.h"
#include "internal/plugin_host/stream_control.h"
#include "internal/streamutil/setup.h"

namespace belmoric::plugin_host {
namespace {

namespace pb = ::plugin::v1;

constexpr std::chrono::seconds kDeleteRequestTimeout{2};
// How much of what the peer sent may wait in the agent for the plugin to take it, and how much of
// what the plugin sent may wait to be forwarded: the next messages travel while one is forwarded.
constexpr std::size_t kPluginWriteQueueBytes = 256 * 1024;
constexpr std::size_t kPluginReadAheadBytes = 256 * 1024;

// A data frame's own bytes become the payload: only its type byte is dropped, nothing copied into
// a new buffer.
std::string PayloadOf(bus::socket::Message frame) {
  std::string bytes = std::move(frame).Release();
  bytes.erase(0, 1);
  return bytes;
}

// The socket closed under the call, or the call's context was cancelled: an expected end.
bool ClosedOrCancelled(const base::Error& error) {
  return base::Is(error, bus::socket::ErrClosed) || base::Is(error, base::ErrCanceled);
}

}  // namespace

StreamBridgeSession::StreamBridgeSession(Identity identity, std::shared_ptr<BridgeCall> call,
                                         std::shared_ptr<core::MessageBus> bus,
                                         logging::Logger logger, base::Context server_ctx,
                                         base::Context call_ctx, StreamBridgeOptions options)
    : id_(std::move(identity)),
      call_(std::move(call)),
      bus_(std::move(bus)),
      operator_logger_(std::move(logger)),
      logger_(operator_logger_.With("plugin_name", id_.plugin_name, "stream_id", id_.stream_id)),
      server_ctx_(std::move(server_ctx)),
      call_ctx_(std::move(call_ctx)),
      options_(std::move(options)) {}

void StreamBridgeSession::Run(base::TaskGroup& tasks) {
  auto handle = streamutil::EstablishAndRegisterHandle(
      call_ctx_, bus_, operator_logger_, operator_logger_.With("plugin_name", id_.plugin_name),
      id_.stream_id, options_.handle, id_.plugin_id);
  if (!handle) {
    logging::LogFailure(logger_, "stream bridge setup failed",
                        "the internal stream handle could not be established",
                        "bridge request failed; inspect stream controller and local transport "
                        "health",
                        "stream bridge setup failure details", handle.error());
    call_->Finish(
        grpc::Status(grpc::StatusCode::INTERNAL, "failed to establish stream connection"));
    return;
  }
  handle_ = std::move(*handle);

  auto self = shared_from_this();
  // Offered only while the receive task waits for a message, and so holds the session.
  call_->SetReadBypass(std::function<bool(pb::StreamData&)>(
      [this](pb::StreamData& message) { return forwardAtOnce(message); }));
  tasks.Go("stream-bridge-receive", [self] { self->receiveTask(); });
  tasks.Go("stream-bridge-send", [self] { self->sendTask(); });
  logger_.Debug("stream bridge running, waiting for termination signal");

  const LoopEnd end = mainLoop();
  if (end.tail_pending) forwardTail();
  grpc::Status status = closeDown(end);
  exitCleanup();
  call_->Finish(std::move(status));
}

StreamBridgeSession::LoopEnd StreamBridgeSession::mainLoop() {
  base::SignalWaker on_stop(server_ctx_.Done(), mu_, changed_);
  base::SignalWaker on_call_end(call_ctx_.Done(), mu_, changed_);
  bool local_closed = false;
  bool peer_closed = false;
  base::MutexLock lock(mu_);
  for (;;) {
    changed_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) {
      return !results_.empty() || (peer_half_closed_ && !peer_closed) ||
             (local_half_closed_ && !local_closed) || server_ctx_.IsDone() || call_ctx_.IsDone();
    });
    if (!results_.empty()) {
      LoopEnd end;
      const bool failed = results_.front().has_value();
      if (failed) {
        end.kind = LoopEnd::Kind::kFailed;
        end.error.emplace(std::move(*results_.front()));
      }
      end.tail_pending = !failed;
      results_.pop_front();
      lock.Unlock();
      if (failed) {
        logging::LogFailure(logger_, "stream bridge forwarding failed",
                            "one bridge forwarding direction returned a failure",
                            "bridge is closing; inspect plugin and backend connectivity before "
                            "retrying",
                            "stream bridge forwarding failure details", *end.error);
      } else {
        logger_.Debug("stream bridge forwarding task ended cleanly");
      }
      return end;
    }
    if (peer_half_closed_ && !peer_closed) {
      peer_closed = true;
      lock.Unlock();
      logger_.Debug("stream bridge peer send direction closed", "local_closed", local_closed);
      if (local_closed) {
        sendStreamDeleteRequest("bridge_disconnect_eof");
        return {};
      }
      lock.Lock();
      continue;
    }
    if (local_half_closed_ && !local_closed) {
      local_closed = true;
      lock.Unlock();
      logger_.Debug("stream bridge local send direction closed", "peer_closed", peer_closed);
      if (peer_closed) {
        sendStreamDeleteRequest("bridge_disconnect_eof");
        return {};
      }
      lock.Lock();
      continue;
    }
    lock.Unlock();
    if (server_ctx_.IsDone()) {
      logger_.Debug("stream bridge server context done (stop called)");
      sendStreamDeleteRequest("bridge_server_stopping");
      return {LoopEnd::Kind::kServerStopping, std::nullopt};
    }
    base::Error reason = callEndReason();
    logger_.Debug("stream bridge context cancelled", "reason", reason);
    sendStreamDeleteRequest("bridge_context_cancelled");
    return {LoopEnd::Kind::kFailed, std::move(reason)};
  }
}

// The stream ended underneath the bridge (its deletion, a peer that went away) while the plugin
// can still be served. What the plugin sent up to its half-close still goes out, and what the peer
// sent before the end still reaches the plugin: the handle keeps what is queued until it is
// closed, and the task reading it ends by itself once nothing is left. A plugin that has not
// half-closed counts as done once it has been quiet for a moment; all of it is bounded.
void StreamBridgeSession::forwardTail() {
  base::MonoClock& clock = base::Monotonic();
  const auto deadline = clock.After(options_.tail_timeout);
  const auto quiet = options_.handle.drain_quiet;
  base::SignalWaker on_receive_done(receive_task_done_, mu_, changed_);
  base::SignalWaker on_send_done(send_task_done_, mu_, changed_);
  base::SignalWaker on_stop(server_ctx_.Done(), mu_, changed_);
  base::SignalWaker on_call_end(call_ctx_.Done(), mu_, changed_);
  base::MutexLock lock(mu_);
  watching_tail_ = true;
  // The tail is over, or there is nothing left to wait for.
  auto tail_over = [&]() BELMORIC_REQUIRES(mu_) {
    if (server_ctx_.IsDone() || call_ctx_.IsDone()) return true;
    const bool outgoing = local_half_closed_ || receive_task_done_.IsClosed() ||
                          (!forwarding_ && clock.Now() - idle_since_ >= quiet);
    const bool incoming = peer_half_closed_ || send_task_done_.IsClosed();
    return outgoing && incoming;
  };
  for (;;) {
    if (tail_over()) break;
    const auto now = clock.Now();
    if (now >= deadline) {
      logger_.Warn("stream bridge tail not forwarded within timeout", "reason",
                   "the plugin or the peer did not take the remaining frames in time", "action",
                   "remaining frames were dropped; inspect plugin stream consumption", "timeout",
                   options_.tail_timeout);
      break;
    }
    clock.WaitUntil(mu_, changed_, std::min(deadline, now + quiet), tail_over);
  }
  accepting_ = false;
}

grpc::Status StreamBridgeSession::closeDown(const LoopEnd& end) {
  if (auto closed = handle_->Close(); !closed) {
    logger_.Debug("error closing stream handle during teardown", "error", closed.error());
  }
  waitForBridgeHandleDrain();
  if (receive_task_done_.IsClosed()) {
    logger_.Debug("stream bridge grpc receive cleanup complete");
  } else {
    logger_.Debug("stream bridge grpc receive cleanup deferred to handler return");
  }
  switch (end.kind) {
    case LoopEnd::Kind::kClean:
      logger_.Debug("stream bridge finished");
      return grpc::Status::OK;
    case LoopEnd::Kind::kServerStopping:
      logger_.Debug("stream bridge finished after server cancellation");
      return grpc::Status(grpc::StatusCode::CANCELLED, "server stopping");
    case LoopEnd::Kind::kFailed:
      break;
  }
  if (ClosedOrCancelled(*end.error)) {
    logger_.Debug("stream bridge finished after expected cancellation");
    return grpc::Status::OK;
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, "stream bridge error: " + end.error->Message());
}

void StreamBridgeSession::exitCleanup() {
  logger_.Debug("closing stream handle");
  if (auto closed = handle_->Close(); !closed) {
    logger_.Debug("stream handle close returned an error", "error", closed.error());
  }
  logger_.Debug("stream handle closed");
  sendStreamDeleteRequest("bridge_cleanup_on_exit");
}

void StreamBridgeSession::receiveTask() {
  logger_.Debug("stream bridge receive task started (plugin to stream)");
  for (;;) {
    std::optional<pb::StreamData> message = call_->NextRead(kPluginReadAheadBytes);
    if (!message) {
      if (call_->Cancelled().IsClosed()) {
        logger_.Debug("stream receive finished (canceled)");
        sendStreamDeleteRequest("bridge_disconnect_eof");
        putResult(std::nullopt);
      } else {
        logger_.Debug("stream receive finished (client half-closed)");
        // The end may wait for room in the peer's queue as data does, and the tail waits for it.
        if (!end_of_send_seen_ && beginForwarding()) {
          forwardHalfClose();
          endForwarding();
        }
      }
      break;
    }
    if (auto refusal = InboundSizeRefusal(message->ByteSizeLong())) {
      base::Error error = StatusError(*refusal);
      logger_.Debug("stream receive failure details", "error", error);
      sendStreamDeleteRequest("bridge_disconnect_error");
      putResult(base::Wrap(error, "stream receive error"));
      break;
    }
    const std::string& payload = message->payload();
    if (end_of_send_seen_) {
      logger_.Debug("dropping stream data received after end_of_send", "payload_size",
                    payload.size());
      continue;
    }
    if (!beginForwarding()) {
      logger_.Debug("dropping stream data received while the bridge closes", "payload_size",
                    payload.size());
      break;
    }
    bool forwarded = true;
    if (!payload.empty() || !message->end_of_send()) {
      if (payload.empty()) logger_.Debug("received empty payload from stream");
      forwarded = writeFrame(encodeBridgeData(payload));
    }
    if (forwarded && message->end_of_send()) {
      logger_.Debug("stream receive direction closed by end_of_send flag");
      forwarded = forwardHalfClose();
      end_of_send_seen_ = true;
    }
    endForwarding();
    if (!forwarded) break;
  }
  call_->SetReadBypass(std::function<bool(pb::StreamData&)>());
  receive_task_done_.Close();
}

bool StreamBridgeSession::forwardAtOnce(pb::StreamData& message) {
  // The end, what follows it, an empty payload (logged) and a refused size (reported) are the
  // task's to handle.
  if (end_of_send_seen_ || message.end_of_send() || message.payload().empty() ||
      InboundSizeRefusal(message.ByteSizeLong())) {
    return false;
  }
  if (!beginForwarding()) return false;
  const bool sent =
      handle_->TrySend(call_ctx_, bus::socket::Message(encodeBridgeData(message.payload())))
          .has_value();
  endForwarding();
  return sent;
}

bool StreamBridgeSession::forwardHalfClose() {
  if (!writeFrame(encodeBridgeHalfClose())) return false;
  feedHalfClosed(HalfClose::kLocal);
  return true;
}

bool StreamBridgeSession::writeFrame(std::string frame) {
  auto sent = handle_->Send(call_ctx_, bus::socket::Message(std::move(frame)),
                            std::chrono::nanoseconds::zero());
  if (sent) return true;
  const base::Error& error = sent.error();
  if (ClosedOrCancelled(error)) {
    logger_.Debug("failed to forward message (closed)", "error", error);
    putResult(std::nullopt);
  } else {
    logger_.Debug("stream handle forward failure details", "error", error);
    sendStreamDeleteRequest("bridge_handle_send_error");
    putResult(base::Wrap(error, "stream forward error"));
  }
  return false;
}

void StreamBridgeSession::sendTask() {
  logger_.Debug("stream bridge send task started (stream to plugin)");
  pumpSend();
  PumpStop stop = awaitPumpStop();
  if (stop.write_refused) {
    refusedSendToPlugin();
    send_task_done_.Close();
    return;
  }
  bool peer_half_closed = false;
  for (auto received = std::move(stop.received);;
       received = handle_->Receive(call_ctx_, std::chrono::nanoseconds::zero())) {
    if (!received) {
      const base::Error& error = received.error();
      if (ClosedOrCancelled(error)) {
        // What was handed to the plugin is written before the bridge may finish the call.
        if (!awaitWrite()) break;
        logger_.Debug("stream send finished (closed, canceled, or eof)");
        sendStreamDeleteRequest("bridge_handle_closed");
        putResult(std::nullopt);
      } else {
        logger_.Debug("stream handle receive failure details", "error", error);
        sendStreamDeleteRequest("bridge_handle_receive_error");
        putResult(base::Wrap(error, "stream send error"));
      }
      break;
    }
    auto frame = decodeBridgeFrame(received->view());
    if (!frame) {
      logger_.Debug("stream frame decode failure details", "error", frame.error());
      sendStreamDeleteRequest("bridge_frame_decode_error");
      putResult(base::Wrap(frame.error(), "stream frame decode error"));
      break;
    }
    pb::StreamData data;
    if (frame->kind == BridgeFrameKind::kHalfClose) {
      if (peer_half_closed) {
        logger_.Debug("dropping duplicate peer half-close frame");
        continue;
      }
      data.set_end_of_send(true);
      if (!sendToPlugin(std::move(data)) || !awaitWrite()) break;
      logger_.Debug("stream send direction closed (peer half-close received)");
      feedHalfClosed(HalfClose::kPeer);
      peer_half_closed = true;
      continue;
    }
    if (peer_half_closed) {
      logger_.Debug("dropping stream data received after peer half-close", "payload_size",
                    frame->payload.size());
      continue;
    }
    data.set_payload(PayloadOf(std::move(*received)));
    if (!sendToPlugin(std::move(data))) break;
  }
  send_task_done_.Close();
}

void StreamBridgeSession::pumpSend() {
  {
    base::MutexLock lock(pump_mu_);
    ++pump_arming_;
  }
  for (;;) {
    handle_->ReceiveAsync(call_ctx_,
                          [self = shared_from_this()](base::Result<bus::socket::Message> received) {
                            self->onPeerMessage(std::move(received));
                          });
    base::MutexLock lock(pump_mu_);
    if (!std::exchange(pump_rearm_, false)) {
      --pump_arming_;
      return;
    }
  }
}

// Runs on the thread that completed the receive: mostly the gRPC thread of the peer's bridge that
// sent the message, or of this call's write that made room; else the thread that closed the
// handle, ended the call or deleted the stream. Nothing here waits.
void StreamBridgeSession::onPeerMessage(base::Result<bus::socket::Message> received) {
  bool write_refused = false;
  if (!pumpToPlugin(received, write_refused)) {
    stopPump({std::move(received), write_refused});
    return;
  }
  // A plugin that does not read holds the pump back here, and so the peer's sender: the pair
  // queue fills behind it.
  if (!call_->WhenRoom(kPluginWriteQueueBytes, [self = shared_from_this()] { self->pumpSend(); })) {
    return;
  }
  {
    base::MutexLock lock(pump_mu_);
    if (pump_arming_ > 0) {
      pump_rearm_ = true;
      return;
    }
  }
  pumpSend();
}

bool StreamBridgeSession::pumpToPlugin(base::Result<bus::socket::Message>& received,
                                       bool& write_refused) {
  if (!received) return false;
  auto frame = decodeBridgeFrame(received->view());
  if (!frame || frame->kind != BridgeFrameKind::kData) return false;
  pb::StreamData data;
  data.set_payload(PayloadOf(std::move(*received)));
  const std::size_t size = data.ByteSizeLong();
  if (OutboundSizeRefusal(size)) {
    // The task reports the refusal of the very message.
    received = bus::socket::Message(encodeBridgeData(data.payload()));
    return false;
  }
  write_refused = !call_->EnqueueNow(std::move(data), size);
  return !write_refused;
}

void StreamBridgeSession::stopPump(PumpStop stop) {
  {
    base::MutexLock lock(pump_mu_);
    pump_stop_.emplace(std::move(stop));
  }
  pump_stopped_.NotifyAll();
}

StreamBridgeSession::PumpStop StreamBridgeSession::awaitPumpStop() {
  PumpStop stop = [this] {
    base::MutexLock lock(pump_mu_);
    pump_stopped_.Wait(pump_mu_,
                       [this]() BELMORIC_REQUIRES(pump_mu_) { return pump_stop_.has_value(); });
    return std::move(*pump_stop_);
  }();
  // The call's end or the stream's deletion ended the receive without taking a message: the
  // receive that follows says what became of the stream.
  if (!stop.received && base::Is(stop.received.error(), bus::socket::ErrInterrupted)) {
    stop.received = handle_->Receive(call_ctx_, std::chrono::nanoseconds::zero());
  }
  return stop;
}

// Queues `data` behind the writes still on their way to the plugin; the next frame is read from
// the handle meanwhile. The queue is short, so a plugin that does not read holds the handle's
// reader back.
bool StreamBridgeSession::sendToPlugin(pb::StreamData data) {
  const std::size_t size = data.ByteSizeLong();
  if (auto refusal = OutboundSizeRefusal(size)) return failedSendToPlugin(StatusError(*refusal));
  if (call_->Enqueue(std::move(data), size, kPluginWriteQueueBytes)) return true;
  return refusedSendToPlugin();
}

bool StreamBridgeSession::refusedSendToPlugin() {
  return failedSendToPlugin(base::Error(call_->Finishing()
                                            ? "stream bridge call is finishing"
                                            : "stream bridge call ended before the message was "
                                              "written"));
}

bool StreamBridgeSession::awaitWrite() {
  if (call_->Flush()) return true;
  return failedSendToPlugin(base::Error("stream bridge call ended before the message was written"));
}

bool StreamBridgeSession::failedSendToPlugin(const base::Error& failure) {
  logger_.Debug("stream grpc send failure details", "error", failure);
  sendStreamDeleteRequest("bridge_grpc_send_error");
  putResult(base::Wrap(failure, "stream send error"));
  return false;
}

void StreamBridgeSession::sendStreamDeleteRequest(std::string_view reason) {
  auto outcome = RequestStreamControl(*bus_, kStreamMethodDelete, id_.plugin_id,
                                      {{"stream_id", id_.stream_id}}, kDeleteRequestTimeout);
  if (outcome.refusal || outcome.failure) {
    base::Error error = outcome.reply.error.value_or(base::Error(outcome.refusal.value_or("")));
    logging::LogDegradation(logger_, "stream cleanup request not delivered",
                            "streams controller did not accept the delete request",
                            "local cleanup continues; inspect streams controller health",
                            "stream cleanup request failure details", error, "cleanup_reason",
                            reason);
    return;
  }
  logger_.Debug("successfully sent stream delete request to streams_controller", "reason", reason);
}

void StreamBridgeSession::waitForBridgeHandleDrain() {
  if (send_task_done_.WaitFor(options_.handle_drain_timeout)) {
    operator_logger_.Debug("stream bridge handle cleanup complete");
    return;
  }
  operator_logger_.Warn("stream bridge handle cleanup did not exit within drain timeout", "reason",
                        "the handle-side bridge task did not stop after the handle was closed",
                        "action",
                        "bridge returns while cleanup continues; inspect plugin stream "
                        "shutdown",
                        "timeout", options_.handle_drain_timeout);
}

base::Error StreamBridgeSession::callEndReason() const {
  // gRPC cancels a call whose deadline passed, possibly a moment before the context's own timer
  // fires; the deadline is the reason either way.
  if (auto deadline = call_ctx_.Deadline(); deadline && base::Monotonic().Now() >= *deadline) {
    return base::ErrDeadlineExceeded;
  }
  return call_ctx_.Err().value_or(base::ErrCanceled);
}

void StreamBridgeSession::putResult(std::optional<base::Error> error) {
  {
    base::MutexLock lock(mu_);
    results_.push_back(std::move(error));
  }
  changed_.NotifyAll();
}

void StreamBridgeSession::feedHalfClosed(HalfClose side) {
  {
    base::MutexLock lock(mu_);
    (side == HalfClose::kLocal ? local_half_closed_ : peer_half_closed_) = true;
  }
  changed_.NotifyAll();
}

bool StreamBridgeSession::beginForwarding() {
  base::MutexLock lock(mu_);
  if (!accepting_) return false;
  forwarding_ = true;
  return true;
}

void StreamBridgeSession::endForwarding() {
  bool watched;
  {
    base::MutexLock lock(mu_);
    forwarding_ = false;
    idle_since_ = base::Monotonic().Now();
    watched = watching_tail_;
  }
  // Before the tail, a wake-up would only cost the main loop a turn per message.
  if (watched) changed_.NotifyAll();
}

}  // namespace belmoric::plugin_host
