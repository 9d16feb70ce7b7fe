#include "internal/modules/signal_relay/signal_relay_module.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "internal/base/error.h"
#include "internal/bus/saferecv/receive_loop.h"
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
    std::lock_guard lock(mu_);
    bus_ = std::move(bus);
  }

  // One forward slot, taken without waiting.
  bool TryTakeSlot() {
    std::lock_guard lock(mu_);
    if (in_flight_ >= options_.max_in_flight) return false;
    ++in_flight_;
    return true;
  }
  void FreeSlot() {
    std::lock_guard lock(mu_);
    --in_flight_;
  }

  // Sends one accepted signal to the backend; the reply is not read, and nothing is retried.
  void forwardToBackend(const std::string& topic, const bus::v1::Envelope& envelope) {
    ::belmoric::v1::SignalRelayRequest request;
    request.set_topic(topic);
    request.set_source(envelope.source());
    request.set_payload(envelope.payload());
    request.mutable_metadata()->insert(envelope.metadata().begin(), envelope.metadata().end());
    request.set_timestamp_ms(static_cast<std::int64_t>(envelope.timestamp()));
    std::string encoded;
    if (!encodeDeterministic(request, encoded)) return;

    std::shared_ptr<core::MessageBus> bus;
    {
      std::lock_guard lock(mu_);
      bus = bus_;
    }
    const core::RpcReply reply =
        bus->Request(std::string(core::kApiRpcExchange), std::string(kRelayMethod),
                     std::string(kModuleName), {}, encoded, options_.forward_timeout);
    if (reply.ok()) return;
    if (limiter_.shouldWarnForwardFailure()) {
      logging::LogDegradation(
          logger_, "signal delivery degraded", "backend relay is unavailable or slow",
          "verify api gateway and backend connectivity", "signal relay forward failed", reply.error,
          "topic", topic, "source", envelope.source());
    } else {
      logger_.Trace("signal relay forward failed", "topic", topic, "source", envelope.source(),
                    "error", reply.error);
    }
  }

 private:
  const SignalRelayOptions options_;
  const logging::Logger logger_;
  RateLimiter limiter_;
  std::mutex mu_;
  std::shared_ptr<core::MessageBus> bus_;
  std::size_t in_flight_ = 0;
};

namespace {

// Applies the checks in order, so that a signal dropped for its size, its metadata or the
// capacity has already used a token. Returns the forward of an accepted signal, which frees its
// slot when done; an empty function for a dropped one.
std::function<void()> relaySignal(const std::shared_ptr<signalRelayModule::Relay>& relay,
                                  const bus::socket::Message& frame) {
  const logging::Logger& logger = relay->logger();
  const SignalRelayOptions& options = relay->options();
  auto parsed = bus::v1::ParseFrame(frame);
  if (!parsed) {
    if (base::Is(parsed.error(), bus::v1::ErrFrameWithoutTopic)) {
      logger.Trace("signal dropped: malformed bus frame", "raw_len", frame.size());
    } else {
      logger.Debug("signal message rejected", "error", parsed.error(), "topic",
                   std::string(bus::v1::FrameTopic(frame.view())));
    }
    return {};
  }
  const std::string& topic = parsed->topic;
  const bus::v1::Envelope& envelope = parsed->envelope;
  const std::string source =
      envelope.source().empty() ? std::string(kUnknownSource) : envelope.source();

  if (!relay->limiter().allowSignal(source)) {
    relay->limiter().logRateLimitDrop(source, topic);
    return {};
  }
  if (envelope.payload().size() > options.max_payload_bytes) {
    logger.Debug("signal dropped: payload exceeds limit", "source", source, "topic", topic, "size",
                 envelope.payload().size(), "max", options.max_payload_bytes);
    return {};
  }
  if (static_cast<std::size_t>(envelope.metadata().size()) > options.max_metadata_keys) {
    logger.Debug("signal dropped: too many metadata keys", "source", source, "topic", topic,
                 "count", envelope.metadata().size(), "max", options.max_metadata_keys);
    return {};
  }
  logger.Trace("signal received for relay", "topic", topic, "source", source, "payload_size",
               envelope.payload().size());
  if (!relay->TryTakeSlot()) {
    logger.Trace("signal dropped: relay at capacity", "topic", topic, "source", source);
    return {};
  }
  return [relay, signal = std::make_shared<bus::v1::Frame>(std::move(*parsed))] {
    relay->forwardToBackend(signal->topic, signal->envelope);
    relay->FreeSlot();
  };
}

// One turn of the relay loop: receives until a signal is accepted and returns its forward; an
// empty function once the socket is closed or `stop` closes.
std::function<void()> relayTurn(const std::shared_ptr<signalRelayModule::Relay>& relay,
                                bus::socket::Socket& socket, const base::Signal& stop) {
  std::function<void()> forward;
  bus::saferecv::ReceiveLoop(
      socket, {&stop},
      {.on_frame =
           [&](const bus::socket::Message& frame) {
             forward = relaySignal(relay, frame);
             return forward ? bus::saferecv::Next::kEnd : bus::saferecv::Next::kReceive;
           },
       .on_error =
           [&](const base::Error& err) {
             relay->logger().Debug("signal receive failed; retrying", "error", err);
             return bus::saferecv::Next::kReceive;
           },
       .error_pause = relay->options().receive_error_pause});
  return forward;
}

}  // namespace

signalRelayModule::signalRelayModule(SignalRelayOptions options)
    : relay_(std::make_shared<Relay>(options)),
      // The receiving thread and one per forward in flight.
      crew_("signal relay", options.max_in_flight + 1,
            [this] { return relayTurn(relay_, *subSocket_, stopChan_); }) {}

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

  crew_.Start();
  wg_.Go("signal relay cleanup", [relay = relay_, this] {
    module::TickUntilStopped(relay->options().cleanup_interval, {&stopChan_},
                             [&] { relay->limiter().cleanup(); });
  });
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
    // The closed socket ends the receiving turn, and no other begins; each forward in flight
    // ends within its time-out.
    crew_.Stop();
    logger.Info("signal relay stopped");
  });
  return {};
}

}  // namespace belmoric::signal_relay
