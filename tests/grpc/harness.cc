/*
 * Runs a plugin server inside the test process and connects a test plugin to it over a socket
 * pair. The service talks to a stack of buses: a tracking bus over RawFrameBus over the real bus,
 * so tests can inject raw frames or a failing socket by exchange name. FakeController records the
 * calls it gets and can hold or refuse a stream's admission. BusProbe and RealTimeReceiver read
 * frames with a time limit, and the recording log handler stands in as the default logger while a
 * Harness lives.
 */
#include "tests/grpc/harness.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "internal/base/fd_hand_over.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "tests/testplugin/transport.h"

namespace belmoric::plugin_host::testing {
namespace {

std::string Number(std::int64_t value) {
  return std::to_string(value);
}

// A connected pair of non-blocking stream sockets: the agent's end and the plugin's end.
std::pair<int, int> SocketPair() {
  int fds[2];
  // Returns -1 for both ends on failure. The loop below adds O_NONBLOCK to the flags already set
  // on each end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {-1, -1};
  for (int fd : fds)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return {fds[0], fds[1]};
}

// A subscriber socket whose receive fails inside the messaging facility.
class FaultySocket final : public bus::socket::Socket {
 public:
  base::Result<> Listen(std::string_view) override { return Unsupported(); }
  base::Result<> Dial(std::string_view) override { return Unsupported(); }
  base::Result<> Send(bus::socket::Message) override { return Unsupported(); }
  // Throws instead of returning an error, so the subscriber's handling of exceptions is what gets
  // exercised.
  base::Result<bus::socket::Message> Recv() override { throw std::runtime_error("receive fault"); }
  base::Result<> RecvAsync(bus::socket::RecvCallback) override {
    throw std::runtime_error("receive fault");
  }
  // Accepted, so that a subscriber setting its options still gets as far as the receive.
  base::Result<> SetOption(std::string_view, const bus::socket::OptionValue&) override {
    return {};
  }
  base::Result<bus::socket::SocketContextPtr> OpenContext() override { return Unsupported(); }
  base::Result<> Close() override {
    // The exchange lets one Close succeed, even with two threads closing at once; later ones get
    // ErrClosed.
    if (closed_.exchange(true)) return base::Fail(bus::socket::ErrClosed);
    return {};
  }

 private:
  static std::unexpected<base::Error> Unsupported() {
    return base::Fail(bus::socket::ErrNotSupported);
  }
  std::atomic<bool> closed_{false};
};

// A failed subscription becomes a null socket, for which RealTimeReceiver::Next returns nothing.
bus::socket::SocketPtr SubscriberOf(core::MessageBus& bus, const std::string& exchange,
                                    const std::vector<std::string>& prefixes) {
  auto socket = bus.Subscribe(exchange, prefixes);
  return socket ? *socket : nullptr;
}

}  // namespace

std::shared_ptr<core::PluginStreamHandle> FakeController::AdmitPluginRPCStream(
    const std::string& plugin_id, const PluginStreamFactory& factory) {
  // Recorded before the wait below, so a test can wait for "admitting" and know that the admission
  // has begun while it is held.
  Record({"admitting", plugin_id, {}});
  bool admit;
  {
    base::MutexLock lock(mu_);
    // The wait gives up mu_, so other calls can still be recorded during a hold. The answer is
    // read after the hold ends, under the same lock.
    changed_.Wait(mu_, [this] { return !hold_; });
    admit = admit_;
  }
  // The factory runs with mu_ released, and so does the Record below, which takes mu_ itself.
  std::shared_ptr<core::PluginStreamHandle> handle = admit && factory ? factory() : nullptr;
  // The detail is the stream's number, or "refused" when admission is off, there is no factory, or
  // the factory returned null.
  Record({"admit", plugin_id, {handle ? Number(handle->StreamID()) : "refused"}});
  return handle;
}

void FakeController::NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) {
  Record({"draining", plugin_id, {reason}});
}

void FakeController::NotifyPluginOversizedMessage(const std::string& plugin_id,
                                                  std::int64_t observed_bytes,
                                                  std::int64_t limit_bytes) {
  Record({"oversized", plugin_id, {Number(observed_bytes), Number(limit_bytes)}});
}

void FakeController::NotifyPluginRpcStreamClosed(const std::string& plugin_id) {
  Record({"stream_closed", plugin_id, {}});
}

void FakeController::NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                               const std::string& workload_class,
                                               const std::string& detail) {
  Record({"workload", plugin_id, {busy ? "busy" : "idle", workload_class, detail}});
}

base::Result<> FakeController::UpdateRestartPolicyFromManifest(const std::string& plugin_id,
                                                               const pb::RestartPolicy* policy) {
  Record({"restart_policy",
          plugin_id,
          {policy ? policy->policy() : "<none>",
           policy ? Number(policy->restart_delay_seconds()) : ""}});
  base::MutexLock lock(mu_);
  if (policy_error_) return base::Fail(base::Error(*policy_error_));
  return {};
}

void FakeController::Record(Call call) {
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(call));
  // Held admissions and WaitFor share this condition, so all waiters are woken and check their own
  // predicate.
  changed_.NotifyAll();
}

std::vector<FakeController::Call> FakeController::Calls(std::string_view op) const {
  base::MutexLock lock(mu_);
  std::vector<Call> found;
  for (const auto& call : calls_) {
    if (call.op == op) found.push_back(call);
  }
  return found;
}

std::vector<FakeController::Call> FakeController::WaitFor(std::string_view op, std::size_t count,
                                                          std::chrono::milliseconds timeout) const {
  base::MutexLock lock(mu_);
  // The outcome of the wait is not reported: after a time-out the calls seen so far are returned,
  // so callers must check the size. There may also be more than count.
  base::testing::WaitBounded(changed_, mu_, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& call : calls_)
      seen += call.op == op ? 1 : 0;
    return seen >= count;
  });
  // Calls locks mu_ itself, so the lock is dropped first.
  lock.Unlock();
  return Calls(op);
}

// Waits for one message, keeping the receive armed across calls. After a time-out pending_ stays,
// and the next call picks up the same receive, so a message that arrives in between is not lost.
std::optional<base::Result<bus::socket::Message>> RealTimeReceiver::Next(
    std::chrono::milliseconds timeout) {
  if (!socket_) return std::nullopt;
  if (!pending_) {
    // Shared with the callback, which may run after this call has timed out or the receiver is
    // gone.
    auto pending = std::make_shared<PendingReceive>();
    auto armed = socket_->RecvAsync([pending](base::Result<bus::socket::Message> message) {
      base::MutexLock lock(pending->mu);
      pending->result.emplace(std::move(message));
      pending->done.NotifyAll();
    });
    // pending_ is still unset here, so the next call tries to arm again.
    if (!armed) return std::nullopt;
    pending_ = std::move(pending);
  }
  base::MonoClock& real = base::RealMonotonic();
  base::MutexLock lock(pending_->mu);
  if (!real.WaitUntil(pending_->mu, pending_->done, real.After(timeout),
                      [&] { return pending_->result.has_value(); })) {
    return std::nullopt;
  }
  auto received = std::move(pending_->result);
  // The mutex lives inside the pending receive, so it must be unlocked before the reset below can
  // destroy it.
  lock.Unlock();
  pending_.reset();
  return received;
}

BusProbe::BusProbe(core::MessageBus& bus, const std::string& exchange,
                   const std::vector<std::string>& prefixes)
    : socket_(SubscriberOf(bus, exchange, prefixes)), receiver_(socket_) {}

BusProbe::~BusProbe() {
  if (socket_) (void)socket_->Close();
}

std::optional<BusProbe::Frame> BusProbe::Next(std::chrono::milliseconds timeout) {
  auto frame = receiver_.Next(timeout);
  // A time-out, a receive error and, below, a frame that does not parse all come back as no frame.
  // An unparsable frame has been consumed by then.
  if (!frame || !*frame) return std::nullopt;
  auto parsed = bus::v1::ParseFrame(**frame);
  if (!parsed) return std::nullopt;
  return Frame{std::move(parsed->topic), std::move(parsed->envelope)};
}

RawFrameBus::RawFrameBus(std::shared_ptr<core::MessageBus> inner)
    : ForwardingBus(std::move(inner)), publisher_(bus::socket::NewPubSocket()) {
  (void)publisher_->Listen("inproc://grpc-test-raw-frames");
}

RawFrameBus::~RawFrameBus() {
  (void)publisher_->Close();
}

base::Result<bus::socket::SocketPtr> RawFrameBus::Subscribe(
    const std::string& exchange, const std::vector<std::string>& prefixes) {
  base::Result<bus::socket::SocketPtr> socket;
  if (exchange == kFaultyExchange) {
    socket = std::make_shared<FaultySocket>();
  } else if (exchange == kRawExchange) {
    socket = bus::socket::NewSubSocket();
    // A subscriber socket without a subscription receives nothing, so an empty prefix, which
    // matches every topic, stands for no filter.
    if (prefixes.empty()) {
      (void)(*socket)->SetOption(bus::socket::kOptionSubscribe, std::string());
    }
    for (const auto& prefix : prefixes) {
      (void)(*socket)->SetOption(bus::socket::kOptionSubscribe, prefix);
    }
    if (auto dialed = (*socket)->Dial("inproc://grpc-test-raw-frames"); !dialed) {
      return base::Fail(dialed.error());
    }
  } else {
    socket = ForwardingBus::Subscribe(exchange, prefixes);
  }
  if (socket) {
    // Keeps a reference to each socket that was handed out, so a test can examine it after the
    // subscriber has let go. Failed subscriptions are not listed.
    base::MutexLock lock(mu_);
    handed_out_.push_back(*socket);
  }
  return socket;
}

base::Result<> RawFrameBus::SendRaw(std::string frame) {
  return publisher_->Send(bus::socket::Message(std::move(frame)));
}

std::vector<bus::socket::SocketPtr> RawFrameBus::HandedOut() const {
  base::MutexLock lock(mu_);
  return handed_out_;
}

Harness::Harness(HarnessOptions options)
    : previous_logger_(logging::Default()),
      records_(std::make_shared<logging::testing::RecordingHandler>()) {
  // One reference to the gRPC library for the whole test process: otherwise each server's
  // destruction shuts the library down and waits, up to seconds, for the transports of the
  // plugin connections just closed.
  static const bool kLibraryKept = (grpc_init(), true);
  (void)kLibraryKept;
  // Replaced before the bus, the manager and the service are built, so that what they log while
  // starting is recorded too.
  logging::SetDefault(logging::Logger(records_));
  auto bus = bus::v1::NewBus(&config_);
  if (!bus) throw std::runtime_error(bus.error().Message());
  real_bus_ = std::shared_ptr<core::MessageBus>(std::move(*bus));
  // Calls pass from the tracking bus to the raw bus to the real one; the manager and the service
  // are given the outermost.
  raw_bus_ = std::make_shared<RawFrameBus>(real_bus_);
  bus_ = std::make_shared<rpc::testing::ServeTrackingBus>(raw_bus_);
  rpc_ = rpc::NewRpcManager(bus_, &config_, options.rpc);
  if (!rpc_) throw std::runtime_error("no rpc manager");

  auto service = NewPluginGRPCServer(std::string(kPluginID), std::string(kOTP), bus_, rpc_,
                                     options.heartbeat_interval_sec, controller_, results_, done_,
                                     std::move(options.service));
  if (!service) throw std::runtime_error(service.error().Message());
  service_ = std::move(*service);

  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
  // Must be set before Connect, which passes it to the plugin's transport.
  small_windows_ = options.small_windows;
  plugin_ = Connect();
}

// Makes a fresh socket pair on every call, so a test can attach a further plugin to the same
// running server.
std::unique_ptr<testplugin::TestPlugin> Harness::Connect() {
  auto [agent_end, plugin_end] = SocketPair();
  grpc::AddInsecureChannelFromFd(server_.get(), base::HandOverFd(agent_end));
  return std::make_unique<testplugin::TestPlugin>(
      testplugin::NewFdTransport(plugin_end, small_windows_)->Connect());
}

Harness::~Harness() {
  // The order of a plugin instance's end: the service stops, the server finishes every call,
  // then the service, the manager and the bus go.
  service_->Stop();
  // Calls still running at the deadline of 5 s are cancelled, which keeps a stuck stream from
  // blocking the Wait below.
  server_->Shutdown(std::chrono::system_clock::now() + 5s);
  server_->Wait();
  plugin_.reset();
  server_.reset();
  service_.reset();
  rpc_.reset();
  (void)bus_->Close();
  bus_.reset();
  raw_bus_.reset();
  real_bus_.reset();
  // Comes last, so records logged during the teardown still reach records_.
  logging::SetDefault(previous_logger_);
}

// Throws on failure, so a test does not go on with an unregistered plugin.
void Harness::RegisterPlugin() {
  auto status = plugin_->Register(std::string(kOTP), testplugin::Manifest("demo"));
  if (!status.ok()) throw std::runtime_error("register failed: " + status.error_message());
}

std::vector<logging::Record> Harness::RecordsOf(std::string_view message) const {
  return records_->RecordsOf(message);
}

bool Harness::WaitForRecord(std::string_view message, std::chrono::milliseconds timeout) const {
  return records_->WaitFor(message, timeout);
}

// The placeholder tells a missing attribute from one that is present but empty.
std::string Harness::Attr(const logging::Record& record, std::string_view key) {
  return logging::testing::AttrText(record, key).value_or("<absent>");
}

}  // namespace belmoric::plugin_host::testing
