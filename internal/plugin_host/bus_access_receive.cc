#include <chrono>
#include <mutex>

#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/plugin_bus_access.h"
#include "internal/plugin_host/status_error.h"

namespace belmoric::plugin_host {
namespace {

constexpr std::size_t kReceiveQueueCapacity = 50;

// A hand-over that missed its deadline; only tested for, never shown to the plugin.
const base::Error errReceiveStreamSendWedged(
    "receive stream send wedged: plugin not draining within deadline");

// A hand-over cut short by the service's stop: the status the stream would end with, as the error
// that the failed hand-over reports inside its own.
const base::Error errServerStopping = StatusError(ServerStopping());

}  // namespace

namespace pb = ::plugin::v1;

grpc::ServerWriteReactor<pb::BusMessage>* PluginBusAccess::Receive(
    grpc::CallbackServerContext* context, const pb::ReceiveRequest& request,
    std::shared_ptr<const void> owner) {
  auto [call, reactor] =
      ReceiveCall::Start(context, env_.options.receive_reset_grace, std::move(owner));
  auto name = registration_.Admit(CallCredentials::From(*context), request,
                                  [this](const grpc::Status& refusal) {
                                    log_.AuthenticationRejected("receive stream", refusal);
                                  });
  if (!name) {
    call->Finish(name.error());
    return reactor;
  }
  std::shared_ptr<ReceiveQueue> queue;
  {
    base::WriterLock lock(mu_);
    if (receive_queue_) {
      logger_.Debug("receive stream already active for this server instance", "plugin_name", *name);
      call->Finish(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "Receive stream already active"));
      return reactor;
    }
    queue = receive_queue_ = std::make_shared<ReceiveQueue>(kReceiveQueueCapacity);
    forwarding_->SetStreamOpen(true);
  }
  tasks_.Go("receive-stream",
            [this, call, queue, name = *name] { RunReceiveStream(call, queue, name); });
  return reactor;
}

void PluginBusAccess::RunReceiveStream(const std::shared_ptr<ReceiveCall>& call,
                                       const std::shared_ptr<ReceiveQueue>& queue,
                                       const std::string& plugin_name) {
  // Closed by the service's stop or by the end of the call, whichever comes first.
  base::Signal ended;
  auto on_stop = env_.stopping.Done().OnClose([&ended] { ended.Close(); });
  auto on_cancel = call->Cancelled().OnClose([&ended] { ended.Close(); });

  grpc::Status status;
  // A message taken from the queue whose hand-over failed is lost with the stream, like the ones
  // still queued; so is one being written when the plugin cancels. One still being written when
  // the stream is reset or stopped is not counted: a plugin that reads again before the call is
  // cancelled still gets it.
  std::uint64_t undelivered = 0;
  for (;;) {
    auto message = queue->PopUntil(base::MonoClock::time_point::max(), ended);
    if (!message) {
      status = env_.stopping.IsDone()
                   ? ServerStopping()
                   : grpc::Status(grpc::StatusCode::CANCELLED, base::ErrCanceled.Message());
      break;
    }
    auto sent = sendReceiveMsgBounded(*call, *message, ended);
    if (sent) continue;
    const bool maybe_in_flight = base::Is(sent.error(), errReceiveStreamSendWedged) ||
                                 base::Is(sent.error(), errServerStopping);
    if (!maybe_in_flight) undelivered = 1;
    if (base::Is(sent.error(), errReceiveStreamSendWedged)) {
      logger_.Error("receive stream send lane wedged; resetting stream", "plugin_name",
                    plugin_name);
      status = grpc::Status(grpc::StatusCode::ABORTED, "receive stream send wedged; stream reset");
    } else {
      logger_.Error("error sending message via receive stream", "plugin_name", plugin_name, "error",
                    sent.error());
      status = grpc::Status(grpc::StatusCode::INTERNAL,
                            "Failed to send message: " + sent.error().Message());
    }
    break;
  }
  env_.stopping.Done().RemoveOnClose(on_stop);
  call->Cancelled().RemoveOnClose(on_cancel);

  TeardownReceiveStream(queue, undelivered, plugin_name);
  call->Finish(std::move(status));
}

base::Result<> PluginBusAccess::sendReceiveMsgBounded(ReceiveCall& call,
                                                      const pb::BusMessage& message,
                                                      const base::Signal& stream_ended) {
  if (auto refusal = OutboundSizeRefusal(message.ByteSizeLong())) {
    return base::Fail(StatusError(*refusal));
  }
  // Taken before the write starts, so that once the plugin has the message its hand-over's
  // deadline is fixed.
  const auto deadline = base::Monotonic().After(env_.options.receive_send_timeout);
  auto written = call.StartWrite(message);
  if (!written) return base::Fail(base::Error("receive stream is closing"));
  auto ok = written->WaitUntil(deadline, stream_ended);
  if (!ok) {
    if (env_.stopping.IsDone()) return base::Fail(errServerStopping);
    if (call.Cancelled().IsClosed()) return base::Fail(base::ErrCanceled);
    return base::Fail(errReceiveStreamSendWedged);
  }
  if (!*ok) return base::Fail(base::Error("receive stream closed by the transport"));
  return {};
}

void PluginBusAccess::TeardownReceiveStream(const std::shared_ptr<ReceiveQueue>& queue,
                                            std::uint64_t undelivered,
                                            const std::string& plugin_name) {
  base::WriterLock lock(mu_);
  receive_queue_.reset();
  forwarding_->SetStreamOpen(false);
  // Subscriptions end first, so that a forwarder still waiting for room counts its message as
  // cancelled. The queue is closed under the lock: a forwarder either queued its message before
  // (it is counted below) or learns that the stream is gone; nothing lands in a queue that is
  // no longer drained.
  for (const auto& [exchange, by_topic] : subscriptions_) {
    for (const auto& [topic, subscription] : by_topic)
      CloseSubscription(*subscription);
  }
  queue->Close();
  std::uint64_t dropped = undelivered;
  while (queue->TryPop())
    ++dropped;
  if (dropped > 0) {
    const std::uint64_t total = dropped_teardown_.fetch_add(dropped) + dropped;
    logger_.Warn("receive stream teardown abandoned buffered bus messages", "reason",
                 "stream closed before buffered local bus messages were delivered", "action",
                 "messages were discarded; reconnect the plugin stream and inspect consumer "
                 "throughput",
                 "plugin_name", plugin_name, "dropped_count", dropped, "dropped_teardown_total",
                 total);
  }
  subscriptions_.clear();
  subscription_count_ = 0;
}

}  // namespace belmoric::plugin_host
