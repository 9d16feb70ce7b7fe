#include "internal/modules/signal_relay/signal_relay_module.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/frame_buffers.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/logging/logger.h"
#include "internal/module/ticker.h"
#include "internal/modules/signal_relay/proto/signal.pb.h"
#include "internal/modules/signal_relay/rate_limiter.h"

namespace belmoric::signal_relay {

// Signals without a source share one bucket.
constexpr std::string_view kUnknownSource = "unknown";

// Map entries in key order, so that equal requests give equal bytes.
bool encodeDeterministic(const google::protobuf::MessageLite& message, std::string& out) {
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  return message.SerializeToCodedStream(&coded);
}

class signalRelayModule::Relay {
 public:
  explicit Relay(SignalRelayOptions options)
      : options_(options),
        logger_(logging::NewModuleLogger(kModuleName)),
        limiter_(options_, logger_) {}

  const SignalRelayOptions& options() const { return options_; }
  const logging::Logger& logger() const { return logger_; }
  RateLimiter& limiter() { return limiter_; }

  void SetBus(std::shared_ptr<core::MessageBus> bus) {
    base::MutexLock lock(mu_);
    bus_ = std::move(bus);
  }

  // One forward slot, taken without waiting.
  bool TryTakeSlot() {
    base::MutexLock lock(mu_);
    if (in_flight_ >= options_.max_in_flight) return false;
    ++in_flight_;
    return true;
  }
  void FreeSlot() {
    {
      base::MutexLock lock(mu_);
      --in_flight_;
    }
    settled_.NotifyAll();
  }

  // Waits until every forward has its reply or has given up (each within its time-out).
  void WaitForForwards() {
    base::MutexLock lock(mu_);
    settled_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return in_flight_ == 0; });
  }

  // Sends one accepted signal to the backend; its reply, read for its error only, frees the
  // slot. Nothing is retried.
  // The payload moves from `envelope` into the request.
  void forwardToBackend(std::shared_ptr<Relay> self, const std::string& topic,
                        bus::v1::Envelope& envelope) {
    ::belmoric::v1::SignalRelayRequest request;
    request.set_topic(topic);
    request.set_source(envelope.source());
    // The payload's buffer and the encoding's are the bus's kept frame buffers, the encoding's
    // sized once: large buffers from the allocator, freed while the bus's handler threads free
    // the frames of earlier signals, would contend with them for its lock.
    request.set_payload(std::move(*envelope.mutable_payload()));
    request.mutable_metadata()->insert(envelope.metadata().begin(), envelope.metadata().end());
    request.set_timestamp_ms(static_cast<std::int64_t>(envelope.timestamp()));
    std::string encoded = bus::socket::TakeFrameBuffer(request.ByteSizeLong());
    const bool encoded_ok = encodeDeterministic(request, encoded);
    envelope.mutable_payload()->swap(*request.mutable_payload());
    if (!encoded_ok) {
      FreeSlot();
      return;
    }

    std::shared_ptr<core::MessageBus> bus;
    {
      base::MutexLock lock(mu_);
      bus = bus_;
    }
    if (!bus) {
      // The module stopped while this signal passed its checks.
      FreeSlot();
      return;
    }
    bus->RequestAsync(
        std::string(core::kApiRpcExchange), std::string(kRelayMethod), std::string(kModuleName), {},
        encoded, options_.forward_timeout,
        [self = std::move(self), topic, source = envelope.source()](const core::RpcReply& reply) {
          self->Settle(reply, topic, source);
          self->FreeSlot();
        });
    bus::socket::RecycleFrameBuffer(std::move(encoded));
  }

 private:
  void Settle(const core::RpcReply& reply, const std::string& topic, const std::string& source) {
    if (reply.ok()) return;
    if (limiter_.shouldWarnForwardFailure()) {
      logging::LogDegradation(
          logger_, "signal delivery degraded", "backend relay is unavailable or slow",
          "verify api gateway and backend connectivity", "signal relay forward failed", reply.error,
          "topic", topic, "source", source);
    } else {
      logger_.Trace("signal relay forward failed", "topic", topic, "source", source, "error",
                    reply.error);
    }
  }

  const SignalRelayOptions options_;
  const logging::Logger logger_;
  RateLimiter limiter_;
  base::Mutex mu_;
  std::shared_ptr<core::MessageBus> bus_ BELMORIC_GUARDED_BY(mu_);
  std::size_t in_flight_ BELMORIC_GUARDED_BY(mu_) = 0;
  base::CondVar settled_;
};

namespace {

// Gives a decoded payload's buffer back to the kept frame buffers however the signal leaves.
struct PayloadReturn {
  bus::v1::Envelope* envelope;
  ~PayloadReturn() {
    if (envelope) bus::socket::RecycleFrameBuffer(std::move(*envelope->mutable_payload()));
  }
};

// Applies the checks in order, so that a signal dropped for its size, its metadata or the
// capacity has already used a token, and forwards an accepted signal.
void relaySignal(const std::shared_ptr<signalRelayModule::Relay>& relay,
                 const bus::socket::Message& frame) {
  const logging::Logger& logger = relay->logger();
  const SignalRelayOptions& options = relay->options();
  bus::v1::Frame parsed;
  // A large payload is decoded into one of the bus's kept frame buffers, goes on in the request
  // and returns to them once the request is encoded: a fresh allocation of that size here, freed
  // on a handler's thread, would contend with that thread for the allocator's lock.
  const bool kept_payload = frame.size() >= bus::socket::kRecycledBufferMin;
  if (kept_payload) parsed.envelope.set_payload(bus::socket::TakeFrameBuffer(frame.size()));
  const PayloadReturn payload_return{kept_payload ? &parsed.envelope : nullptr};
  if (auto decoded = bus::v1::ParseFrameInto(frame, parsed); !decoded) {
    if (base::Is(decoded.error(), bus::v1::ErrFrameWithoutTopic)) {
      logger.Trace("signal dropped: malformed bus frame", "raw_len", frame.size());
    } else {
      logger.Debug("signal message rejected", "error", decoded.error(), "topic",
                   std::string(bus::v1::FrameTopic(frame.view())));
    }
    return;
  }
  const std::string& topic = parsed.topic;
  bus::v1::Envelope& envelope = parsed.envelope;
  const std::string source =
      envelope.source().empty() ? std::string(kUnknownSource) : envelope.source();

  if (!relay->limiter().allowSignal(source)) {
    relay->limiter().logRateLimitDrop(source, topic);
    return;
  }
  if (envelope.payload().size() > options.max_payload_bytes) {
    logger.Debug("signal dropped: payload exceeds limit", "source", source, "topic", topic, "size",
                 envelope.payload().size(), "max", options.max_payload_bytes);
    return;
  }
  if (static_cast<std::size_t>(envelope.metadata().size()) > options.max_metadata_keys) {
    logger.Debug("signal dropped: too many metadata keys", "source", source, "topic", topic,
                 "count", envelope.metadata().size(), "max", options.max_metadata_keys);
    return;
  }
  logger.Trace("signal received for relay", "topic", topic, "source", source, "payload_size",
               envelope.payload().size());
  if (!relay->TryTakeSlot()) {
    logger.Trace("signal dropped: relay at capacity", "topic", topic, "source", source);
    return;
  }
  relay->forwardToBackend(relay, topic, envelope);
}

// Drops idle buckets at every cleanup interval until the module stops.
void cleanupLoop(signalRelayModule::Relay& relay, const base::Signal& stop) {
  module::TickUntilStopped(relay.options().cleanup_interval, {&stop},
                           [&] { relay.limiter().cleanup(); });
}

// Takes each signal as it is published, on the publisher's thread, and sends it on from there:
// no thread waits for signals or replies, and none has to wake before a signal reaches the
// backend's handler.
class SignalReceiver : public std::enable_shared_from_this<SignalReceiver> {
 public:
  SignalReceiver(std::shared_ptr<signalRelayModule::Relay> relay, bus::socket::SocketPtr socket)
      : relay_(std::move(relay)), socket_(std::move(socket)) {}

  // Waits for the next signal without a thread; the closed socket ends it.
  void Arm() {
    do {
      rearm = false;
      SignalReceiver* const outer = std::exchange(arming, this);
      auto waiting =
          socket_->RecvAsync([self = shared_from_this()](base::Result<bus::socket::Message> frame) {
            self->OnFrame(std::move(frame));
          });
      arming = outer;
      if (!waiting) return;
    } while (rearm);
  }

 private:
  void OnFrame(base::Result<bus::socket::Message> frame) {
    if (!frame) return;
    relaySignal(relay_, *frame);
    // A signal queued already completes the receive within RecvAsync: the Arm on this thread
    // takes the next one then, rather than one call deeper for every signal of a burst.
    if (arming == this) {
      rearm = true;
      return;
    }
    Arm();
  }

  // The receiver whose Arm runs on this thread, and whether a signal came within it.
  static thread_local SignalReceiver* arming;
  static thread_local bool rearm;

  const std::shared_ptr<signalRelayModule::Relay> relay_;
  const bus::socket::SocketPtr socket_;
};

thread_local SignalReceiver* SignalReceiver::arming = nullptr;
thread_local bool SignalReceiver::rearm = false;

}  // namespace

signalRelayModule::signalRelayModule(SignalRelayOptions options)
    : relay_(std::make_shared<Relay>(options)) {}

// A module destroyed while running still ends its loops and waits for its forwards.
signalRelayModule::~signalRelayModule() {
  if (subSocket_) (void)Stop();
}

base::Result<> signalRelayModule::Start(
    const base::Context& /*ctx*/, const std::string& /*name*/,
    std::shared_ptr<core::MessageBus> bus,
    std::shared_ptr<const core::AgentConfigInterface> /*agent_config*/,
    std::shared_ptr<core::RpcManagerInterface> /*rpc_manager*/) {
  relay_->SetBus(bus);
  const std::string exchange(kSignalExchange);
  // The empty prefix: every topic. No receive deadline: the loop sleeps until a signal arrives or
  // Stop closes the socket.
  auto socket = bus->Subscribe(exchange, {""});
  if (!socket) return base::Fail(base::Wrapf(socket.error(), "subscribe to {}", exchange));
  subSocket_ = *socket;

  std::make_shared<SignalReceiver>(relay_, subSocket_)->Arm();
  wg_.Go("signal relay cleanup", [relay = relay_, this] { cleanupLoop(*relay, stopChan_); });
  relay_->logger().Debug("signal relay started");
  return {};
}

base::Result<> signalRelayModule::Stop() {
  std::call_once(stopOnce_, [this] {
    const logging::Logger& logger = relay_->logger();
    logger.Info("signal relay stopping");
    stopChan_.Close();
    if (subSocket_) (void)subSocket_->Close();
    wg_.Wait();
    // The closed socket ends the receiving; each forward in flight ends within its time-out.
    relay_->WaitForForwards();
    // A forward's callback may be the last holder of the relay and let go of it on a thread of the
    // bus: without this the bus could be destroyed there, by one of its own threads.
    relay_->SetBus(nullptr);
    logger.Info("signal relay stopped");
  });
  return {};
}

}  // namespace belmoric::signal_relay
