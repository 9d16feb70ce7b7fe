/*
 * Drives plugin launches end to end: each test installs small shell scripts as plugins, calls
 * StartRuntime and starts them through Internals(). Outcomes are read from the returned result,
 * the instance table, the captured logs and the published events. NextEvent and NextEvents consume
 * events in the order of publication, so assertions must follow that order, and NoMoreEvents then
 * shows that nothing else was announced. Two log handlers defined here look inside a running
 * launch: one copies the start order when a registration is logged, the other blocks the launching
 * thread at a chosen record so that a test can act in that gap.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"
#include "internal/logging/handler.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"
#include "internal/shared/errors.h"

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RegisterLine;
using testing::WellBehaved;

class LaunchTest : public testing::RuntimeTest {};

// Start order and stop order mirror each other: Stop reverses [first, second, third], and each
// instance reports "stopped" before the next one reports "stopping", which shows that the stops
// run one after another.
TEST_F(LaunchTest, LaunchesAndStopsPublishTheirEventsInOrder) {
  for (const char* name : {"first", "second", "third"})
    store_.Install(name, "1.0.0", WellBehaved(name));
  StartRuntime();
  std::vector<std::string> ids;
  for (const char* name : {"first", "second", "third"}) {
    auto id = Internals().StartPlugin(name);
    ASSERT_TRUE(id) << id.error().Message();
    // An identity is the plugin name, a dot and eight random alphanumeric characters, so the exact
    // ids have to be collected here for the event checks below.
    EXPECT_THAT(*id, MatchesRegex(std::string(name) + "\\.[a-zA-Z0-9]{8}"));
    ids.push_back(*id);
  }
  EXPECT_THAT(NextEvents(3),
              ElementsAre("starting." + ids[0], "starting." + ids[1], "starting." + ids[2]));
  EXPECT_THAT(Internals().table().pluginStartOrder(), ElementsAre("first", "second", "third"));
  // Asked over the bus rather than on the table, so the control exchange that Start serves is
  // covered as well.
  auto status = bus_->Request(std::string(core::kPluginControlExchange), "are_plugins_stopped",
                              "core", {}, "", 5s);
  EXPECT_THAT(status.payload, HasSubstr(R"("all_stopped":false)"));
  EXPECT_THAT(status.payload, HasSubstr(ids[1]));

  ASSERT_TRUE(runtime_->Stop());
  EXPECT_THAT(NextEvents(6), ElementsAre("stopping." + ids[2] + " reason=shutdown",
                                         "stopped." + ids[2] + " reason=shutdown",
                                         "stopping." + ids[1] + " reason=shutdown",
                                         "stopped." + ids[1] + " reason=shutdown",
                                         "stopping." + ids[0] + " reason=shutdown",
                                         "stopped." + ids[0] + " reason=shutdown"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  // Stop does its work under std::call_once, so a later call returns success without publishing
  // anything.
  EXPECT_TRUE(runtime_->Stop()) << "a second Stop does nothing";
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(LaunchTest, TheChildGetsAFreshOneTimePasswordInsteadOfAnInheritedOne) {
  ::setenv("BELMORIC_AGENT_OTP", "inherited", 1);
  // The count goes to standard error and is not asserted. The evidence is the registration itself:
  // it succeeds only when the script sends the password made for this launch, not the value
  // "inherited".
  store_.Install("env", "1.0.0",
                 "env | grep -c '^BELMORIC_AGENT_OTP=' >&2\n" + RegisterLine("env") + "\nexec cat");
  StartRuntime();
  // The inherited value stays set until the launch has returned, so it is present in the agent's
  // environment while the child's is put together.
  auto id = Internals().StartPlugin("env");
  ::unsetenv("BELMORIC_AGENT_OTP");
  ASSERT_TRUE(id) << id.error().Message() << ": an inherited password would have been refused";
  ASSERT_TRUE(runtime_->Stop());
}

// Covers the failures found before a process exists. They differ in how far the launch gets: a bad
// name stops at the identity, a missing version at the lookup, a missing file at the executable
// check.
TEST_F(LaunchTest, FailuresBeforeTheProcessLeaveNothingBehind) {
  store_.Install("incomplete", "1.0.0", WellBehaved("incomplete"), /*complete=*/false);
  store_.Install("noexec", "1.0.0", WellBehaved("noexec"));
  // Removed only after a complete install, so version 1.0.0 still resolves and the launch fails on
  // the executable instead of on the version.
  std::filesystem::remove(scratch_.path().string() + "/noexec/1.0.0/run.sh");
  StartRuntime();

  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"my plugin", "format plugin instance identity: invalid plugin instance identity"},
      {"absent", "no plugin versions found for absent"},
      {"..", "format plugin instance identity: invalid plugin instance identity"},
      {"noexec", "plugin executable not found"},
  };
  for (const auto& c : cases) {
    auto id = Internals().StartPlugin(c.name);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error().Message(), c.error) << c.name;
  }
  EXPECT_TRUE(
      base::Is(Internals().StartPlugin("noexec").error(), shared::ErrPluginExecutableNotFound));

  auto incomplete = Internals().StartPlugin("incomplete");
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().Message(), "no plugin versions found for incomplete");
  auto warned = logs_.Records("no valid plugin versions found");
  ASSERT_FALSE(warned.empty());

  // Only the launches that found no version announce it.
  auto absent = NextEvent();
  // The first event belongs to "absent" although "my plugin" was tried before it: a name that
  // cannot form an identity is refused without an announcement, and so is the missing executable.
  ASSERT_TRUE(absent);
  EXPECT_THAT(absent->topic, MatchesRegex("error\\.restart-failed\\.absent\\.[a-zA-Z0-9]{8}"));
  EXPECT_EQ(absent->metadata["error"], "executable not found");
  auto restart_failed = NextEvent();
  ASSERT_TRUE(restart_failed);
  EXPECT_THAT(restart_failed->topic, HasSubstr("error.restart-failed.incomplete."));
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(LaunchTest, AProcessThatCannotStartIsAnnouncedAndRemoved) {
  // Mode 0644 leaves run.sh present but not executable. It passes the check for a missing
  // executable and fails at exec with "permission denied", a later stage than in the test above.
  store_.Install("demo", "1.0.0", WellBehaved("demo"), true, 0644);
  StartRuntime();
  auto id = Internals().StartPlugin("demo");
  ASSERT_FALSE(id);
  const std::string path = scratch_.path().string() + "/demo/1.0.0/run.sh";
  EXPECT_EQ(id.error().Message(),
            "plugin failed to start or register: failed to execute "
            "command: fork/exec " +
                path + ": permission denied");
  EXPECT_TRUE(base::Is(id.error(), shared::ErrPluginFailedToStart));
  // The first event is already the start error: "starting" is not published for a process that
  // could not be executed.
  auto event = NextEvent();
  ASSERT_TRUE(event);
  EXPECT_THAT(event->topic, HasSubstr("error.processstart.demo."));
  EXPECT_EQ(event->metadata["error"], "fork/exec " + path + ": permission denied");
  EXPECT_TRUE(NoMoreEvents());
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

// Each block starts a runtime with one collaborator taken away. The single NoMoreEvents at the end
// covers all three, so a launch that fails this early must not announce itself.
TEST_F(LaunchTest, MissingCollaboratorsFailTheLaunchBeforeAnyProcess) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  {
    StartRuntime(Options(), /*with_rpc_manager=*/false);
    auto id = Internals().StartPlugin("demo");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "internal error: RpcManager not available");
    EXPECT_TRUE(base::Is(id.error(), shared::ErrInternal));
  }
  {
    auto options = Options();
    // The factory's own error, "no session", does not reach the caller, who gets the general
    // infrastructure message. The specific failure is checked in the log.
    options.session_factory = [](base::UniqueFd,
                                 base::UniqueFd) -> base::Result<std::shared_ptr<PluginSession>> {
      return base::Fail(base::Error("no session"));
    };
    StartRuntime(std::move(options));
    auto id = Internals().StartPlugin("demo");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(),
              "plugin failed to start or register: failed to setup plugin infrastructure");
    EXPECT_TRUE(logs_.Has("failed to create host session"));
  }
  {
    // A password made from the clock could be guessed: no random source, no launch.
    auto options = Options();
    options.random_source = [](std::span<unsigned char>) { return false; };
    StartRuntime(std::move(options));
    auto id = Internals().StartPlugin("demo");
    ASSERT_FALSE(id);
    EXPECT_TRUE(base::Is(id.error(), shared::ErrPluginFailedToStart));
    // Starting a given version goes through another entry point, so it is checked separately for
    // the same refusal.
    auto versioned = Internals().StartVersion("demo", "1.0.0", false, {});
    ASSERT_FALSE(versioned);
    EXPECT_TRUE(base::Is(versioned.error(), shared::ErrPluginFailedToStart));
  }
  EXPECT_TRUE(NoMoreEvents());
}

TEST_F(LaunchTest, ARefusedRegistrationFailsAtOnceAndStopsTheInstance) {
  // "exec cat" keeps the process alive after the wrong password. The launch must therefore fail
  // because of the refusal, and the runtime has to end a plugin that would otherwise keep running.
  store_.Install("demo", "1.0.0", "echo \"register demo wrong-password\"\nexec cat");
  StartRuntime();
  auto id = Internals().StartPlugin("demo");
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Message(), EndsWith("invalid OTP"));
  EXPECT_TRUE(base::Is(id.error(), shared::ErrPluginFailedToStart));
  auto events = NextEvents(3);
  // Must be an ASSERT: the lines below index the vector, and with fewer than three events they
  // would read past its end.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events[0], HasSubstr("starting.demo."));
  EXPECT_THAT(events[1], MatchesRegex("stopping\\.demo\\..* reason=error"));
  EXPECT_THAT(events[2], MatchesRegex("stopped\\.demo\\..* reason=error"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
  // With the refused instance gone, the name can be started again.
  EXPECT_TRUE(Internals().table().pluginStartOrder().empty());
}

TEST_F(LaunchTest, APluginThatDiesBeforeRegisteringFailsItsLaunchAtOnce) {
  // The script exits without writing a registration, so the runtime sees its output end. The
  // launch fails on that end of input and does not wait for the start timeout.
  store_.Install("demo", "1.0.0", "exit 3");
  StartRuntime();
  auto id = Internals().StartPlugin("demo");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Message(),
            "plugin failed to start or register: gRPC server failed: session ended: end of input");
  auto starting = NextEvent();
  ASSERT_TRUE(starting);
  EXPECT_THAT(starting->topic, HasSubstr("starting.demo."));
  // Whichever of the exit watcher and the refusal's stop comes first releases it.
  bool released = false;
  // Skips whatever precedes "stopped", since the path that releases the instance decides which
  // events come before it. The loop also ends when NextEvent has nothing more to give, which
  // leaves `released` false.
  while (auto event = NextEvent()) {
    if (event->topic.starts_with("stopped.demo.")) {
      released = true;
      break;
    }
  }
  EXPECT_TRUE(released);
}

// The plugin runs but stays silent. The timeout is one second on the test's clock, which moves
// only through Advance, so the limit can be checked to the millisecond.
TEST_F(LaunchTest, NoRegistrationInTimeStopsTheInstance) {
  store_.Install("demo", "1.0.0", "exec cat");
  config_.Set("agent.plugin_start_timeout_seconds", "1\n");
  StartRuntime();
  // StartPlugin blocks until registration or timeout, so it runs on another thread while this one
  // moves the clock.
  auto launch = std::async(std::launch::async, [&] { return Internals().StartPlugin("demo"); });
  auto starting = NextEvent();
  ASSERT_TRUE(starting);
  // Cutting the prefix from a topic such as "starting.demo.Ab12Cd34" leaves "demo.Ab12Cd34", the
  // only way to learn the identity while the launch is still blocked.
  const std::string id = starting->topic.substr(std::string("starting.").size());
  ASSERT_TRUE(logs_.WaitFor("waiting for plugin to register"));
  // The timer must be pending before the clock moves. If it were armed after the first Advance,
  // its second would count from that later time and the last millisecond would not reach it.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(999ms);
  // These 100 ms are real time: at 999 ms on the test's clock the launch must still be waiting.
  // One more millisecond makes the full 1000 and ends it.
  EXPECT_EQ(launch.wait_for(100ms), std::future_status::timeout);
  Advance(1ms);
  auto result = launch.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), shared::ErrOperationTimedOut));
  EXPECT_THAT(NextEvents(3),
              ElementsAre("error.registertimeout." + id, "stopping." + id + " reason=timeout",
                          "stopped." + id + " reason=timeout"));
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

TEST_F(LaunchTest, AFailedVersionFallsBackToThePreviousOne) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.Install("demo", "2.0.0", WellBehaved("demo"));
  // Version 2.0.0 stays installed and active but has no executable, so starting it fails while
  // 1.0.0 remains startable.
  std::filesystem::remove(scratch_.path().string() + "/demo/2.0.0/run.sh");
  store_.WritePointer("demo", "active.version", "2.0.0");
  store_.WritePointer("demo", "previous.version", "1.0.0");
  StartRuntime();

  auto without = Internals().StartVersion("demo", "2.0.0", false, {});
  ASSERT_FALSE(without);
  EXPECT_TRUE(base::Is(without.error(), shared::ErrPluginExecutableNotFound));

  auto id = Internals().StartVersion("demo", "2.0.0", true, {});
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_THAT(*id, MatchesRegex("demo\\.[a-zA-Z0-9]{8}"));
  // A successful fallback moves the active pointer from 2.0.0 to 1.0.0 and leaves the previous
  // pointer as it was, so both now name 1.0.0.
  EXPECT_EQ(store_.ReadPointer("demo", "active.version"), "1.0.0");
  EXPECT_EQ(store_.ReadPointer("demo", "previous.version"), "1.0.0");
  EXPECT_TRUE(logs_.Has("plugin fallback start initiated"));
  ASSERT_TRUE(runtime_->Stop());
}

// A fallback answers a version that fails, not a runtime that is stopping. Taking it here would
// wrongly move the active pointer to 1.0.0 although nothing is wrong with 2.0.0.
TEST_F(LaunchTest, AStartRefusedBecauseTheRuntimeStopsTakesNoFallback) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.Install("demo", "2.0.0", WellBehaved("demo"));
  store_.WritePointer("demo", "active.version", "2.0.0");
  store_.WritePointer("demo", "previous.version", "1.0.0");
  StartRuntime();
  ASSERT_TRUE(runtime_->Stop());

  auto refused = Internals().StartVersion("demo", "2.0.0", true, {});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("plugin runtime is stopping"));
  EXPECT_FALSE(logs_.Has("plugin fallback start initiated"));
  EXPECT_FALSE(logs_.Has("starting fallback version"));
  EXPECT_EQ(store_.ReadPointer("demo", "active.version"), "2.0.0");
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

// A log output that notes the table's start order at the moment the runtime logs a registration:
// what a shutdown begun by someone who saw that record would stop first.
class StartOrderAtRegistration final : public logging::Handler {
 public:
  // Null turns the recording off. The pointer is atomic because records may be handled on other
  // threads than the test's.
  void Watch(const InstanceTable* table) { table_ = table; }
  std::vector<std::vector<std::string>> Seen() const {
    base::MutexLock lock(mu_);
    return seen_;
  }

  bool Enabled(logging::Level) const override { return true; }
  base::Result<> Handle(const logging::Record& record) const override {
    const InstanceTable* table = table_.load();
    // The runtime's own record, not the plugin server's of the same message.
    if (table && record.message == "plugin registered" &&
        logging::testing::AttrText(record, "component") == kModuleName) {
      // Read before mu_ is taken, so the handler does not hold its own lock while it calls into
      // the table.
      auto order = table->pluginStartOrder();
      base::MutexLock lock(mu_);
      seen_.push_back(std::move(order));
    }
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    // Derived loggers share this one object, so their records end up in one list. shared_from_this
    // needs the handler to be owned by a shared_ptr, hence make_shared in the test.
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }

 private:
  std::atomic<const InstanceTable*> table_{nullptr};
  mutable base::Mutex mu_;
  mutable std::vector<std::vector<std::string>> seen_;
};

TEST_F(LaunchTest, APluginIsInTheStartOrderByTheTimeItsRegistrationIsLogged) {
  for (const char* name : {"first", "second"})
    store_.Install(name, "1.0.0", WellBehaved(name));
  auto handler = std::make_shared<StartOrderAtRegistration>();
  logging::testing::ScopedDefaultLogger installed(handler);
  StartRuntime();
  handler->Watch(&Internals().table());
  ASSERT_TRUE(Internals().StartPlugin("first"));
  ASSERT_TRUE(Internals().StartPlugin("second"));
  // Each snapshot already holds the plugin whose registration is being logged. Were the order
  // updated after the record, the first snapshot would be empty and the second would lack
  // "second".
  EXPECT_THAT(handler->Seen(), ElementsAre(ElementsAre("first"), ElementsAre("first", "second")));
  ASSERT_TRUE(runtime_->Stop());
  handler->Watch(nullptr);
}

// A log output that holds the launch at one of the runtime's records until the test lets it go,
// and records everything else.
class LaunchGate final : public logging::Handler {
 public:
  explicit LaunchGate(std::string at) : at_(std::move(at)) {}
  // Returns false when no matching record arrives within ten seconds, so a launch that fails early
  // cannot hang the test.
  bool AwaitReached() {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, 10s, [&] { return reached_; });
  }
  // The release is permanent: a matching record that comes later passes without blocking. Each
  // case therefore needs a gate of its own.
  void Release() {
    base::MutexLock lock(mu_);
    released_ = true;
    changed_.NotifyAll();
  }
  const logging::testing::RecordingHandler& records() const { return *records_; }

  bool Enabled(logging::Level) const override { return true; }
  base::Result<> Handle(const logging::Record& record) const override {
    (void)records_->Handle(record);
    // Other records return before the wait, so the exit watcher can still log "plugin process
    // exited" while the launch is held.
    if (record.message != at_ || logging::testing::AttrText(record, "component") != kModuleName)
      return {};
    base::MutexLock lock(mu_);
    reached_ = true;
    changed_.NotifyAll();
    // Bounded, so the launching thread goes on after ten seconds even if the test gave up before
    // calling Release.
    base::testing::WaitBounded(changed_, mu_, 10s, [&] { return released_; });
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }

 private:
  const std::string at_;
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  mutable bool reached_ = false;
  mutable bool released_ = false;
};

// A plugin killed just after its registration: before the launch has recorded it, the launch
// fails and nothing restarts it; after, the launch succeeds and the exit is a registered plugin's
// that its "always" policy restarts.
TEST_F(LaunchTest, APluginThatDiesAsItRegistersEitherFailsItsLaunchOrIsRestarted) {
  // Each case names the record at which the launch is held and the error expected from it; an
  // empty `failure` means that the launch succeeds and a restart is scheduled.
  const struct {
    const char* held_at;
    std::optional<std::string> failure;
  } cases[] = {
      {"waiting for plugin to register",
       "plugin failed to start or register: plugin ended before its registration was recorded"},
      {"plugin registered", std::nullopt},
  };
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held_at);
    auto gate = std::make_shared<LaunchGate>(c.held_at);
    logging::testing::ScopedDefaultLogger installed(gate);
    StartRuntime();
    auto launch = std::async(std::launch::async,
                             [&] { return Internals().StartPlugin("demo", "always", 1); });
    const bool reached = gate->AwaitReached();
    auto inst = Internals().table().isPluginRunning("demo");
    // Every step needs the one before it: the launch is held, the instance listed, its
    // registration done, the process killed and its exit seen. Only then may the launch go on, or
    // the case would not test the intended order.
    const bool killed = reached && inst && inst->RegistrationDone->WaitFor(10s) &&
                        inst->StartedProcess()->Kill(SIGKILL, true) &&
                        gate->records().WaitFor("plugin process exited");
    gate->Release();
    auto launched = launch.get();
    // Asserted only after Release and get: returning earlier would leave the launch held at the
    // gate, and the destructor of the async future would wait for it.
    ASSERT_TRUE(killed);
    if (c.failure) {
      ASSERT_FALSE(launched);
      EXPECT_EQ(launched.error().Message(), *c.failure);
      EXPECT_FALSE(gate->records().Has("scheduling restart"));
    } else {
      ASSERT_TRUE(launched) << launched.error().Message();
      EXPECT_TRUE(gate->records().WaitFor("scheduling restart"));
    }
    ASSERT_TRUE(runtime_->Stop());
  }
}

TEST_F(LaunchTest, OnlyTheFirstRegistrationOfANameEntersTheStartOrder) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  StartRuntime();
  auto first = Internals().StartPlugin("demo");
  auto second = Internals().StartPlugin("demo");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // The order holds names, not instances, so the second registration adds no entry. Stop's pass by
  // name ends one instance, and its later pass over the remaining ids ends the other.
  EXPECT_THAT(Internals().table().pluginStartOrder(), ElementsAre("demo"));
  // Stop reaches the second instance of the name too.
  ASSERT_TRUE(runtime_->Stop());
  EXPECT_TRUE(Internals().table().runningInstanceIDs().empty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
