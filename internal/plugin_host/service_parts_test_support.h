/*
 * Builds the collaborators of one plugin start with recording fakes at the edges, so that a test
 * can drive them directly and then read back what they did. ServiceParts owns everything: it wraps
 * a real bus in RecordingBus and hands it, FakeRpcManager and FakeController to the environment
 * that the real collaborators share. A test calls Register to obtain credentials, passes them to
 * further calls and then compares the snapshots the fakes return. Each fake guards its records
 * with its own mutex, since tasks may call in while the test thread reads.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/v1/bus_v1.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/core/testing/fake_agent_config.h"
#include "internal/logging/logger.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/plugin_host/call_credentials.h"
#include "internal/plugin_host/plugin_bus_access.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_lifecycle.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_rpc_stream.h"
#include "internal/plugin_host/plugin_service_env.h"
#include "internal/plugin_host/plugin_stream_bridges.h"
#include "internal/rpc/fake_message_bus.h"
#include "proto/plugin/plugin.pb.h"

// The collaborators of one plugin start's service wired as the service wires them, without gRPC:
// the tests call them with the credentials a call would carry, on a simulated clock.
namespace belmoric::plugin_host::testing {

inline constexpr std::string_view kPluginID = "demo.Ab3dE6gH";
// ServiceParts gives this to its registration and Register puts the same value in its request, so
// the two sides agree without a test passing it around.
inline constexpr std::string_view kOTP = "otpOTPotpOTPotpOTPotpOTPotpOTP12";

// The plugin runtime as the collaborators see it: every call recorded, restart-policy updates
// refused on request.
class FakeController final : public core::PluginControllerInterface {
 public:
  struct Call {
    std::string op;
    std::string plugin_id;
    std::vector<std::string> args;
    // Memberwise equality lets a test compare the whole list from Calls() with an expected one, so
    // the order of `args` is part of what tests rely on.
    bool operator==(const Call&) const = default;
  };

  // The stream factory is never invoked: the admission is only recorded, and the caller gets a
  // null handle.
  std::shared_ptr<core::PluginStreamHandle> AdmitPluginRPCStream(
      const std::string& plugin_id, const PluginStreamFactory&) override {
    Record({"admit", plugin_id, {}});
    return nullptr;
  }
  void NotifyPluginDraining(const std::string& plugin_id, const std::string& reason) override {
    Record({"draining", plugin_id, {reason}});
  }
  void NotifyPluginOversizedMessage(const std::string& plugin_id, std::int64_t observed,
                                    std::int64_t limit) override {
    // Observed comes before limit: 9 bytes against a limit of 8 is recorded as {"9", "8"}.
    Record({"oversized", plugin_id, {std::to_string(observed), std::to_string(limit)}});
  }
  void NotifyPluginRpcStreamClosed(const std::string& plugin_id) override {
    Record({"stream closed", plugin_id, {}});
  }
  void NotifyPluginWorkloadState(const std::string& plugin_id, bool busy,
                                 const std::string& workload_class,
                                 const std::string& detail) override {
    Record({"workload", plugin_id, {busy ? "busy" : "idle", workload_class, detail}});
  }
  base::Result<> UpdateRestartPolicyFromManifest(const std::string& plugin_id,
                                                 const ::plugin::v1::RestartPolicy*) override {
    // Recorded before the refusal is decided, so a refused update shows up in Calls() too. Record
    // takes mu_ itself and has released it before the lock below is taken. The policy's content is
    // not kept.
    Record({"restart policy", plugin_id, {}});
    base::MutexLock lock(mu_);
    if (refuse_policy_) return base::Fail(base::Error("policy refused"));
    return {};
  }

  // Lasts for the rest of the fake's life; nothing sets the flag back.
  void RefusePolicyUpdates() {
    base::MutexLock lock(mu_);
    refuse_policy_ = true;
  }
  std::vector<Call> Calls() const {
    // The list is copied under the lock, so the caller's snapshot does not change while other
    // threads go on recording.
    base::MutexLock lock(mu_);
    return calls_;
  }

 private:
  void Record(Call call) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable base::Mutex mu_;
  std::vector<Call> calls_ BELMORIC_GUARDED_BY(mu_);
  bool refuse_policy_ BELMORIC_GUARDED_BY(mu_) = false;
};

// The RPC manager as the collaborators see it: plugin handler registrations recorded and
// answered with what the test set; nothing else is used.
class FakeRpcManager final : public core::RpcManagerInterface {
 public:
  core::RpcReply HandleBusRequest(const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string&) override {
    return {};
  }
  void HandlePluginResponse(const std::string&, ::plugin::v1::RpcCall) override {}
  base::Result<> RegisterModuleHandler(const std::string&, const std::string&, const std::string&,
                                       core::RpcHandlerFunc) override {
    return {};
  }
  // Tracks attempts and successes separately. With two accepted registrations, then Refuse, then a
  // third attempt, Registrations() has three entries while PluginHandlerCount stays at 2.
  base::Result<> RegisterPluginHandler(const std::string& plugin_id, const std::string& exchange,
                                       const std::string& method_topic, bool is_wildcard) override {
    base::MutexLock lock(mu_);
    registrations_.push_back(plugin_id + " " + exchange + " " + method_topic +
                             (is_wildcard ? " wildcard" : ""));
    // The stored error is passed on without being consumed, so later registrations meet the same
    // refusal.
    if (refusal_) return base::Fail(*refusal_);
    // The map creates a zero entry for a plugin seen for the first time. Repeating the same
    // exchange and topic counts again, as nothing here looks for duplicates.
    ++accepted_[plugin_id];
    return {};
  }
  // Looks up with find, which leaves the map unchanged in this const method; a plugin without
  // accepted registrations gives 0.
  std::size_t PluginHandlerCount(const std::string& plugin_id) const override {
    base::MutexLock lock(mu_);
    auto it = accepted_.find(plugin_id);
    return it == accepted_.end() ? 0 : it->second;
  }
  std::shared_ptr<core::PluginStreamHandle> RegisterPluginStream(
      const std::string&, std::shared_ptr<core::PluginRpcStream>) override {
    return nullptr;
  }
  void SetPluginStopReason(const std::string&, const std::string&) override {}
  base::Result<> UnregisterModuleHandler(const std::string&, const std::string&,
                                         const std::string&) override {
    return {};
  }
  // Does nothing, so the count from PluginHandlerCount does not drop after a plugin is
  // unregistered.
  void UnregisterPluginHandler(const std::string&) override {}
  bool UnregisterPluginStream(const std::string&, std::uint64_t) override { return false; }

  // Every registration from now on fails with `error`.
  void Refuse(base::Error error) {
    base::MutexLock lock(mu_);
    refusal_ = std::move(error);
  }
  // "plugin_id exchange method_topic[ wildcard]" of each registration asked for.
  std::vector<std::string> Registrations() const {
    base::MutexLock lock(mu_);
    return registrations_;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> registrations_ BELMORIC_GUARDED_BY(mu_);
  std::optional<base::Error> refusal_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, std::size_t> accepted_ BELMORIC_GUARDED_BY(mu_);
};

// The real bus, with what the collaborators publish, subscribe and request recorded. Publish
// and Request can be answered by the test instead.
class RecordingBus final : public rpc::testing::ForwardingBus {
 public:
  struct Published {
    std::string exchange;
    std::string topic;
    std::string source;
    core::Metadata metadata;
    std::string payload;
  };
  // Neither the exchange nor the payload is kept, so a request hook cannot tell requests apart by
  // them.
  struct Requested {
    std::string method;
    std::string source;
    core::Metadata metadata;
    std::chrono::nanoseconds timeout;
  };
  // Runs on the publishing thread, after the publish is recorded; what it returns is the
  // publish's outcome.
  using PublishHook = std::function<base::Result<>(const Published&)>;
  using RequestHook = std::function<core::RpcReply(const Requested&)>;

  using ForwardingBus::ForwardingBus;

  // With a hook set, the real bus is bypassed: its subscribers see nothing of this publish, and
  // the hook's result goes straight to the publisher. Without one, the call is forwarded
  // unchanged.
  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload) override {
    Published published{exchange, topic, source, metadata, payload};
    PublishHook hook;
    {
      base::MutexLock lock(mu_);
      published_.push_back(published);
      // The hook is copied out and run after the lock is released, so it may block, or call
      // PublishedSoFar or OnPublish, without holding mu_. A publish that has already copied the
      // old hook still runs it after OnPublish replaces it.
      hook = publish_hook_;
    }
    // Waiters are woken before the hook or the real bus runs, so a test can see a publish that a
    // hook is still holding up. For the same reason, being recorded does not mean being delivered.
    changed_.NotifyAll();
    // The hook gets the local copy, not the element in published_, which another publish could
    // move by growing the vector.
    if (hook) return hook(published);
    return ForwardingBus::Publish(exchange, topic, source, metadata, payload);
  }
  // Follows the same pattern as Publish, but does not signal changed_: there is no counterpart to
  // WaitForPublishes for requests.
  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload, std::chrono::nanoseconds timeout) override {
    Requested requested{method, source, metadata, timeout};
    RequestHook hook;
    {
      base::MutexLock lock(mu_);
      requested_.push_back(requested);
      hook = request_hook_;
    }
    if (hook) return hook(requested);
    return ForwardingBus::Request(exchange, method, source, metadata, payload, timeout);
  }
  base::Result<bus::socket::SocketPtr> Subscribe(
      const std::string& exchange, const std::vector<std::string>& prefixes) override {
    {
      base::MutexLock lock(mu_);
      // Counted before forwarding, so a subscription that the real bus then refuses is included.
      ++subscribes_;
    }
    return ForwardingBus::Subscribe(exchange, prefixes);
  }

  // An empty function removes the hook and restores forwarding to the real bus.
  void OnPublish(PublishHook hook) {
    base::MutexLock lock(mu_);
    publish_hook_ = std::move(hook);
  }
  void OnRequest(RequestHook hook) {
    base::MutexLock lock(mu_);
    request_hook_ = std::move(hook);
  }
  std::vector<Published> PublishedSoFar() const {
    base::MutexLock lock(mu_);
    return published_;
  }
  std::vector<Requested> RequestedSoFar() const {
    base::MutexLock lock(mu_);
    return requested_;
  }
  int Subscribes() const {
    base::MutexLock lock(mu_);
    return subscribes_;
  }
  // True once at least `count` publishes were made, waiting at most `limit` of real time.
  bool WaitForPublishes(std::size_t count,
                        std::chrono::nanoseconds limit = std::chrono::seconds(10)) const {
    // `count` is a total since the bus was made, because published_ is never cleared. After three
    // publishes, waiting for one more means asking for 4.
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(
        changed_, mu_, limit, [&]() BELMORIC_REQUIRES(mu_) { return published_.size() >= count; });
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::vector<Published> published_ BELMORIC_GUARDED_BY(mu_);
  std::vector<Requested> requested_ BELMORIC_GUARDED_BY(mu_);
  int subscribes_ BELMORIC_GUARDED_BY(mu_) = 0;
  PublishHook publish_hook_ BELMORIC_GUARDED_BY(mu_);
  RequestHook request_hook_ BELMORIC_GUARDED_BY(mu_);
};

inline std::shared_ptr<core::MessageBus> NewRealBus(core::testing::FakeAgentConfig& config) {
  auto bus = bus::v1::NewBus(&config);
  // Throws because the bus is made in a member initializer of ServiceParts, which has no result to
  // return; construction then fails before a test uses any part.
  if (!bus) throw std::runtime_error(bus.error().Message());
  return std::shared_ptr<core::MessageBus>(std::move(*bus));
}

// One plugin start's collaborators on the simulated clock `clock`, which is the process's
// monotonic clock while they live. Their records are kept in `records`, which is also the
// default logger's output.
struct ServiceParts {
  // Members are built in declaration order, not in the order listed here. `env` takes over the
  // options first, which is why `log` and `registration` read them from env.options. `lifecycle`
  // receives a reference to `tasks` before that member is constructed, so its constructor may keep
  // the reference but must not use the group.
  explicit ServiceParts(PluginGRPCServerOptions options = {},
                        std::int64_t heartbeat_interval_sec = 0)
      : env(std::string(kPluginID), bus, rpc_manager, controller, std::move(options)),
        log(logging::Logger(records), env.options.plugin_records),
        registration(std::string(kOTP), env.options.random_source),
        lifecycle(env, registration, log, tasks, heartbeat_interval_sec, results, done, bus_access,
                  rpc_stream) {}
  // Stops and joins every task before any collaborator goes, as the service does.
  ~ServiceParts() { Stop(); }
  ServiceParts(const ServiceParts&) = delete;
  ServiceParts& operator=(const ServiceParts&) = delete;

  // Waiting comes last because it blocks until the tasks end, so whatever tells them to end has to
  // happen first. A test may call this itself and the destructor calls it again, so each step has
  // to tolerate being repeated.
  void Stop() {
    env.stop();
    bus_access.Stop();
    tasks.Wait();
  }

  // Registers the plugin "demo"; the credentials its calls then present.
  CallCredentials Register() {
    ::plugin::v1::RegisterRequest request;
    request.set_otp(std::string(kOTP));
    request.mutable_manifest()->set_name("demo");
    ::plugin::v1::RegisterResponse response;
    const grpc::Status status = lifecycle.Register(request, response);
    // This expectation does not end the test: after a failed registration the credentials are
    // still returned, with whatever secret the response holds.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return CallCredentials{true, response.instance_secret()};
  }

  // The clock and the default logger are installed before the bus and the collaborators are built,
  // so that these already find them in place. Destruction runs in reverse, so both stay installed
  // until the collaborators are gone.
  base::testing::SimulatedClock clock;
  base::testing::ScopedMonotonic clock_installed{clock};
  const std::shared_ptr<logging::testing::RecordingHandler> records =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger default_logger{records};
  // Declared ahead of `bus`, because NewRealBus passes its address on and the config must outlive
  // whatever keeps it.
  core::testing::FakeAgentConfig config{0};
  const std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>(NewRealBus(config));
  const std::shared_ptr<FakeRpcManager> rpc_manager = std::make_shared<FakeRpcManager>();
  const std::shared_ptr<FakeController> controller = std::make_shared<FakeController>();
  const std::shared_ptr<RegistrationResultQueue> results =
      std::make_shared<RegistrationResultQueue>();
  const std::shared_ptr<base::Signal> done = std::make_shared<base::Signal>();

  PluginServiceEnv env;
  PluginCallLog log;
  PluginRegistration registration;
  // This and the two members below bind references to `tasks` before it is constructed, so moving
  // their first use of it into construction would break them.
  PluginBusAccess bus_access{env, registration, log, tasks};
  PluginRpcStream rpc_stream{env, registration, log, tasks};
  PluginStreamBridges bridges{env, registration, log, tasks};
  PluginLifecycle lifecycle;
  // Last, so that it is joined before anything its tasks touch goes.
  base::TaskGroup tasks;
};

// The number of records held back before `record`, as logging::SuppressedRecords says it; 0 when
// it says none.
inline std::uint64_t SuppressedCount(const logging::Record& record) {
  // Only a group under an empty key is searched. A record with plugin="demo" and a keyless group
  // {suppressed: 7} gives 7, while a top-level "suppressed" attribute is ignored.
  for (const logging::Attr& attr : record.attrs) {
    const logging::Value value = attr.value.Resolve();
    const auto* members = value.As<logging::Value::Group>();
    if (!attr.key.empty() || members == nullptr) continue;
    for (const logging::Attr& member : *members) {
      if (member.key != "suppressed") continue;
      const logging::Value resolved = member.value.Resolve();
      // A count held as another type is passed over, and the search goes on.
      if (const auto* count = resolved.As<std::uint64_t>()) return *count;
    }
  }
  return 0;
}

// Credentials of a caller that is not the registered plugin.
inline CallCredentials Stranger() {
  // The first field is the same as in what Register returns, so only the secret sets this caller
  // apart.
  return CallCredentials{true, std::string("not-the-secret")};
}

}  // namespace belmoric::plugin_host::testing
