/*
 * Runs the whole set-up against a scripted controller on a test bus, with real in-process pair
 * sockets. The plain fixture covers answers that lead to an error and a full exchange between two
 * participants. The timing fixture puts a simulated clock underneath and runs the set-up on a
 * task, so that the test thread can step through the dial pauses one at a time. Tests there first
 * wait until the task is pausing, and only then move the clock, cancel, or bring up a listener.
 */
#include "internal/streamutil/setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "internal/base/context.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/streamutil/registry.h"
#include "internal/streamutil/streamutil_test_support.h"

namespace belmoric::streamutil {
namespace {

using namespace std::chrono_literals;
using module::testing::LogCapture;
using testing::FakeController;
using testing::FreshAddress;
using testing::RoleReply;
using ::testing::StartsWith;

constexpr char kStream[] = "4b0d7a52-8d0e-4c61-a3f7-0e2b9c6d1a55";
constexpr char kListener[] = "alpha.a1b2c3d4";
constexpr char kDialer[] = "beta.e5f6g7h8";

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = module::testing::NewTestBus();
    ASSERT_TRUE(bus_);
  }

  // Both loggers are the default one, so records meant for either can be looked up in logs_.
  base::Result<StreamHandle> Establish(const std::string& participant, HandleOptions options = {},
                                       const base::Context& ctx = base::Context::Background()) {
    return EstablishAndRegisterHandle(ctx, bus_, logging::Default(), logging::Default(), kStream,
                                      options, participant);
  }

  LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_;
};

TEST_F(SetupTest, ControllerAnswersThatEstablishNoHandle) {
  struct Case {
    const char* name;
    core::RpcReply reply;
    std::string error;
  };
  auto refused = [] {
    core::RpcReply reply;
    reply.error = base::Error("stream context not found: x");
    return reply;
  };
  // The error key is present but empty and the role is absent, so the expected message shows that
  // the set-up went past the refusal check and failed on the missing role.
  auto empty_error_without_role = [] {
    core::RpcReply reply;
    reply.metadata = {{"__rpc_error", ""}, {"address", "inproc://a"}};
    return reply;
  };
  // Roles are compared exactly, which is why "Listen" with a valid address still ends as an
  // unknown role.
  const Case cases[] = {
      {"refusal", refused(), "controller rejected connect: stream context not found: x"},
      {"empty error text is no refusal", empty_error_without_role(),
       "invalid connect response from controller (missing role or address in metadata)"},
      {"no address", RoleReply("dial", ""),
       "invalid connect response from controller (missing role or address in metadata)"},
      {"role in capitals", RoleReply("Listen", FreshAddress()),
       "controller assigned unknown role: Listen"},
  };
  FakeController controller(*bus_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller.SetConnectAnswer([reply = c.reply](const auto&) { return reply; });
    auto handle = Establish(kListener);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().Message(), c.error);
  }
  // One lookup after the loop is enough, because every case used the same stream and participant.
  EXPECT_EQ(FindStreamHandle(kStream, kListener), nullptr);
  EXPECT_TRUE(controller.Calls("delete").empty()) << "a handle was made and closed";
}

TEST_F(SetupTest, FailedRequestKeepsItsCause) {
  // The control exchange taken by another pattern: the request fails before anything is sent.
  auto subscriber = bus_->Subscribe(std::string(kControlExchange), {});
  ASSERT_TRUE(subscriber);
  auto handle = Establish(kListener);
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().Message(),
              StartsWith("connect_participant request failed: failed to access exchange: "));
  // The cause must survive as a wrapped error and not just as text in the message.
  EXPECT_TRUE(handle.error().Unwrap().has_value());
}

TEST_F(SetupTest, BothLoggersAreRequired) {
  // Each round leaves out one logger: the operator's when the flag is false, the diagnostic one
  // when it is true.
  for (bool operator_present : {false, true}) {
    auto handle = EstablishAndRegisterHandle(
        base::Context::Background(), bus_,
        operator_present ? logging::Default() : logging::Logger(nullptr),
        operator_present ? logging::Logger(nullptr) : logging::Default(), kStream, {}, kListener);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().Message(), "operator and diagnostic loggers cannot be nil");
  }
}

TEST_F(SetupTest, CreatorListensAndPeerDialsTheSameAddress) {
  FakeController controller(*bus_);
  const std::string address = FreshAddress();
  // The role follows from who asks, so one answer serves both participants and hands them the same
  // address. The payload is there to provoke the record checked below.
  controller.SetConnectAnswer([&](const testing::ControlCall& call) {
    auto reply = RoleReply(call.source == kListener ? "listen" : "dial", address);
    reply.payload = "ignored";
    return reply;
  });
  // The listener is established first, so the address is bound before the dialer's first attempt
  // and no retry pause is needed. Both handles are declared after the controller, so they close,
  // and send their delete requests, before it goes out of scope.
  auto listener = Establish(kListener);
  ASSERT_TRUE(listener) << listener.error().Message();
  auto dialer = Establish(kDialer);
  ASSERT_TRUE(dialer) << dialer.error().Message();
  EXPECT_EQ((*listener)->role(), "listen");
  EXPECT_EQ((*dialer)->role(), "dial");
  EXPECT_TRUE(logs_.Has("unexpected connect participant payload ignored"));

  auto connects = controller.Calls("connect_participant");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].source, kListener);
  // Exact equality works because the fake controller strips the method key before it keeps the
  // request.
  EXPECT_EQ(connects[0].metadata, (core::Metadata{{"stream_id", kStream}}));
  EXPECT_EQ(FindStreamHandle(kStream, kListener), *listener);
  EXPECT_EQ(FindStreamHandle(kStream, kDialer), *dialer);

  const base::Context ctx = base::Context::Background();
  // Traffic in both directions shows that the two sockets are joined to each other, not merely
  // opened.
  ASSERT_TRUE((*dialer)->Send(ctx, std::string("hello"), 1s));
  auto hello = (*listener)->Receive(ctx, 1s);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->view(), "hello");
  ASSERT_TRUE((*listener)->Send(ctx, std::string("back"), 1s));
  auto back = (*dialer)->Receive(ctx, 1s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->view(), "back");
}

TEST_F(SetupTest, ListeningOnATakenAddressFails) {
  FakeController controller(*bus_);
  const std::string address = FreshAddress();
  // Holds the address for the whole test, so the set-up's own Listen is the one that fails.
  auto taken = bus::socket::NewPairSocket();
  ASSERT_TRUE(taken->Listen(address));
  controller.SetConnectAnswer([&](const auto&) { return RoleReply("listen", address); });
  auto handle = Establish(kListener);
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().Message(),
              StartsWith("failed to listen on pair socket " + address + ": "));
}

// The simulated clock is the first base, so it is in place before the bus is made and outlives
// everything the other base owns.
class SetupTimingTest : protected base::testing::SimulatedTime, public SetupTest {
 protected:
  // Establishes on a task of its own, so that the test can move the clock through its pauses.
  void EstablishInBackground(const std::string& participant, HandleOptions options = {},
                             base::Context ctx = base::Context::Background()) {
    tasks_.Go("establish", [this, participant, options, ctx] {
      // The result is stored before done_ closes, so whoever sees the signal can rely on it being
      // there.
      established_ = Establish(participant, options, ctx);
      done_.Close();
    });
  }
  // Call it once per set-up: it joins the task and then moves the result out.
  base::Result<StreamHandle> Established() {
    EXPECT_TRUE(done_.WaitFor(30s));
    tasks_.Wait();
    return std::move(established_);
  }

  base::Signal done_;
  base::Result<StreamHandle> established_;
  // Declared last, and therefore destroyed before the signal and the result its task writes to.
  base::TaskGroup tasks_;
};

TEST_F(SetupTimingTest, DialingNobodyRetriesWithGrowingPauses) {
  FakeController controller(*bus_);
  const std::string address = FreshAddress();
  controller.SetConnectAnswer([&](const auto&) { return RoleReply("dial", address); });
  EstablishInBackground(kDialer);
  // Pauses of 1, 2, ..., 19 steps of 10 ms between the 20 attempts.
  for (int pause = 1; pause <= 19; ++pause) {
    // Time stands still between steps, so each deadline can be computed exactly: the attempts fall
    // at 0, 10, 30, 60 ms and so on up to 1900 ms. A pause of any other length would leave no
    // timer at `resume`.
    const auto resume = clock().Now() + pause * 10ms;
    ASSERT_TRUE(clock().WaitForDeadline(resume)) << "pause " << pause;
    clock().AdvanceTo(resume);
  }
  auto handle = Established();
  ASSERT_FALSE(handle);
  EXPECT_THAT(handle.error().Message(), StartsWith("failed to dial pair socket " + address + ": "));
  EXPECT_EQ(clock().Pending(), 0u) << "paused after the last attempt";
}

TEST_F(SetupTimingTest, TheCallersContextEndsTheDialPauses) {
  FakeController controller(*bus_);
  const std::string address = FreshAddress();
  controller.SetConnectAnswer([&](const auto&) { return RoleReply("dial", address); });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The promise is waited for in real time by the standard library, independently of the simulated
  // clock that this test holds still.
  std::promise<void> ended;
  done_.OnClose([&ended] { ended.set_value(); });
  EstablishInBackground(kDialer, {}, ctx);
  // The first dial failed; the clock stands still through the pause before the second.
  ASSERT_TRUE(clock().WaitForPending(1));
  cancel();
  const bool ended_in_time = ended.get_future().wait_for(10s) == std::future_status::ready;
  // A pause that the context cannot end runs out only as the clock moves.
  while (!done_.IsClosed())
    Advance(1s);
  // Asserted only after the loop above: returning earlier would leave the task in its pauses, with
  // a callback that refers to a local of this test.
  ASSERT_TRUE(ended_in_time) << "the dial pauses outlived the caller's context";
  auto handle = Established();
  ASSERT_FALSE(handle);
  // Cancellation has to be recognisable through the added "failed to dial" text.
  EXPECT_TRUE(base::Is(handle.error(), base::ErrCanceled)) << handle.error().Message();
  EXPECT_THAT(handle.error().Message(), StartsWith("failed to dial pair socket " + address + ": "));
  EXPECT_EQ(clock().Pending(), 0u) << "paused after the context ended";
}

TEST_F(SetupTimingTest, DialerWaitsForALateListener) {
  FakeController controller(*bus_);
  const std::string address = FreshAddress();
  controller.SetConnectAnswer([&](const auto&) { return RoleReply("dial", address); });
  EstablishInBackground(kDialer);
  // The first dial failed: the listener comes during the pause before the second.
  ASSERT_TRUE(clock().WaitForPending(1));
  auto late = bus::socket::NewPairSocket();
  ASSERT_TRUE(late->Listen(address));
  // Exactly the first pause, one step of 10 ms, so the second attempt is the one that finds the
  // listener.
  Advance(10ms);
  auto handle = Established();
  ASSERT_TRUE(handle) << handle.error().Message();
  // Reading the message from `late` proves which socket the handle reached.
  ASSERT_TRUE((*handle)->Send(base::Context::Background(), std::string("late"), 1s));
  auto message = late->Recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->view(), "late");
  // Registered handles outlive the test unless closed; their pinger waits on the test's clock.
  EXPECT_TRUE((*handle)->Close());
}

}  // namespace
}  // namespace belmoric::streamutil
