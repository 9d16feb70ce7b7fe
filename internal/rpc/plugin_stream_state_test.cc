#include "internal/rpc/plugin_stream_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/rpc/errors.h"
#include "internal/rpc/fake_plugin_stream.h"

namespace belmoric::rpc {
namespace {

using namespace std::chrono_literals;
using testing::FakePluginStream;

// The wedge of the tests that let it pass on the real clock or watch it on the simulated one;
// tests that only need sends to go through wait as long as in production.
constexpr auto kWedge = 2000ms;
constexpr auto kProductionWedge = 10s;

::plugin::v1::RpcCall Call(std::string id) {
  ::plugin::v1::RpcCall call;
  call.set_request_id(std::move(id));
  return call;
}

class PluginStreamStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fake_->StopHolding();
    closing_.Close();
    senders_.Wait();
  }

  std::shared_ptr<PluginStreamState> NewState(std::chrono::nanoseconds wedge = kWedge) {
    return std::make_shared<PluginStreamState>(fake_, wedge, senders_, closing_);
  }

  std::shared_ptr<FakePluginStream> fake_ = std::make_shared<FakePluginStream>();
  base::Signal closing_;
  base::TaskGroup senders_;
};

// Exits 0 when the first two streams made in this process get the ids 1 and 2.
void ExitWithFirstStreamIds() {
  base::Signal closing;
  base::TaskGroup senders;
  auto fake = std::make_shared<FakePluginStream>();
  bool counted_from_one = false;
  {
    PluginStreamState first(fake, kWedge, senders, closing);
    PluginStreamState second(fake, kWedge, senders, closing);
    counted_from_one = first.StreamID() == 1 && second.StreamID() == 2;
  }
  senders.Wait();
  std::exit(counted_from_one ? 0 : 1);
}

TEST(PluginStreamIdTest, FirstStreamOfTheProcessIsOneAndIdsCountUp) {
  // The threadsafe style runs the statement in a freshly started copy of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithFirstStreamIds(), ::testing::ExitedWithCode(0), "");
}

TEST_F(PluginStreamStateTest, SendsFromManyCallersReachTheTransportOneAtATime) {
  auto state = NewState(kProductionWedge);
  constexpr int kCallers = 8;
  constexpr int kEach = 25;
  std::atomic<int> failures{0};
  {
    base::TaskGroup callers;
    for (int c = 0; c < kCallers; ++c) {
      callers.Go("caller", [&, c] {
        for (int i = 0; i < kEach; ++i) {
          if (!state->Send(Call(std::to_string(c) + "-" + std::to_string(i)))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_->Sent().size(), static_cast<std::size_t>(kCallers * kEach));
  EXPECT_EQ(fake_->MaxConcurrentSends(), 1u);
  EXPECT_FALSE(state->Wedged().IsClosed());
}

TEST_F(PluginStreamStateTest, TransportErrorIsReturnedAndLeavesTheLaneUsable) {
  auto state = NewState(kProductionWedge);
  base::Error broken("stream closed by peer");
  fake_->FailWith(broken);
  auto sent = state->Send(Call("a"));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().SameAs(broken));
  EXPECT_FALSE(state->Wedged().IsClosed());
  EXPECT_FALSE(state->Send(Call("b")));
  EXPECT_EQ(fake_->Sent().size(), 2u);
}

// The lane's deadlines on a clock that moves only when the test advances it.
class PluginStreamStateTimingTest : public PluginStreamStateTest,
                                    protected base::testing::SimulatedTime {};

TEST_F(PluginStreamStateTimingTest, SlowSendWithinTheDeadlineSucceedsAndFreesTheLane) {
  auto state = NewState();
  fake_->Hold();
  std::optional<base::Result<>> slow;
  std::thread caller([&] { slow = state->Send(Call("slow")); });
  ASSERT_TRUE(fake_->WaitForSends(1));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(kWedge - 1ns);
  fake_->Release();
  caller.join();
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(*slow);
  fake_->StopHolding();
  EXPECT_TRUE(state->Send(Call("next")));
  EXPECT_FALSE(state->Wedged().IsClosed());
}

TEST_F(PluginStreamStateTimingTest, SendBlockedBeyondTheDeadlineWedgesTheStreamForGood) {
  auto state = NewState();
  fake_->Hold();
  const auto start = clock().Now();
  std::optional<base::Result<>> blocked;
  base::Signal owner_done;
  std::thread owner([&] {
    blocked = state->Send(Call("stuck"));
    owner_done.Close();
  });
  ASSERT_TRUE(fake_->WaitForSends(1));
  ASSERT_TRUE(clock().WaitForPending(1));
  // A second caller joins halfway to the wedge: its own slot deadline is half a wedge later.
  Advance(kWedge / 2);
  std::optional<base::Result<>> waiter_result;
  std::thread waiter([&] { waiter_result = state->Send(Call("waiting")); });
  ASSERT_TRUE(clock().WaitForPending(2));
  Advance(kWedge / 2 - 1ns);
  EXPECT_FALSE(owner_done.IsClosed());
  EXPECT_FALSE(state->Wedged().IsClosed());
  Advance(1ns);
  owner.join();
  // The waiter is woken by the wedge itself: the clock stands at the wedge.
  waiter.join();
  EXPECT_EQ(clock().Now() - start, kWedge);

  ASSERT_TRUE(blocked.has_value());
  ASSERT_FALSE(*blocked);
  EXPECT_TRUE(base::Is(blocked->error(), ErrPluginRPCStreamWedged));
  ASSERT_TRUE(waiter_result.has_value());
  ASSERT_FALSE(*waiter_result);
  EXPECT_TRUE(base::Is(waiter_result->error(), ErrPluginRPCStreamWedged));
  EXPECT_TRUE(state->Wedged().IsClosed());

  // The stuck transport send finishing does not reopen the lane; a later send fails without
  // waiting for anything.
  fake_->Release();
  ASSERT_TRUE(fake_->WaitForCompleted(1));
  auto later = state->Send(Call("later"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrPluginRPCStreamWedged));
  EXPECT_EQ(fake_->Sent().size(), 1u);
}

TEST_F(PluginStreamStateTimingTest, WaiterWhoseSlotDeadlinePassesFirstIsBusy) {
  // Two callers queue behind a slow send; whichever gets the slot next holds it past the other's
  // slot deadline without wedging the stream.
  auto state = NewState();
  fake_->Hold();
  std::thread owner([&] { EXPECT_TRUE(state->Send(Call("first"))); });
  ASSERT_TRUE(fake_->WaitForSends(1));
  std::vector<base::Result<>> results(2);
  base::Signal one_returned;
  std::thread a([&] {
    results[0] = state->Send(Call("a"));
    one_returned.Close();
  });
  std::thread b([&] {
    results[1] = state->Send(Call("b"));
    one_returned.Close();
  });
  // The owner's send and both slot waits are armed.
  ASSERT_TRUE(clock().WaitForPending(3));
  Advance(kWedge / 2);
  fake_->Release();  // "first" done at 0.5 (in wedge times); the next one takes the slot
  ASSERT_TRUE(fake_->WaitForSends(2));
  EXPECT_FALSE(one_returned.IsClosed());
  // The other gives up at its slot deadline, 1.0; the slot is held until it has.
  Advance(kWedge / 2);
  one_returned.Wait();
  fake_->Release();
  a.join();
  b.join();
  owner.join();

  int busy = 0, ok = 0;
  for (const auto& result : results) {
    if (result) {
      ++ok;
    } else if (base::Is(result.error(), ErrPluginRPCStreamBusy)) {
      ++busy;
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(busy, 1);
  EXPECT_FALSE(state->Wedged().IsClosed());
}

TEST_F(PluginStreamStateTimingTest, BlockedSenderKeepsTheTransportAliveAfterEveryOwnerLetGo) {
  auto state = NewState();
  fake_->Hold();
  std::thread caller([&] { EXPECT_FALSE(state->Send(Call("stuck"))); });
  ASSERT_TRUE(fake_->WaitForSends(1));
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(kWedge);
  caller.join();
  std::weak_ptr<FakePluginStream> transport = fake_;
  auto test_copy = fake_;
  fake_.reset();
  state.reset();  // the manager and the host service are both gone; the send is still blocked
  ASSERT_FALSE(transport.expired());
  test_copy->Release();
  ASSERT_TRUE(test_copy->WaitForCompleted(1));
  test_copy.reset();
  senders_.Wait();  // the sender ends on its own once its send returned
  EXPECT_TRUE(transport.expired());
  fake_ = std::make_shared<FakePluginStream>();
}

TEST_F(PluginStreamStateTest, SenderEndsWhenItsOwnerCloses) {
  auto state = NewState();
  ASSERT_TRUE(state->Send(Call("a")));
  closing_.Close();
  senders_.Wait();
  auto after = state->Send(Call("b"));
  EXPECT_FALSE(after);
  EXPECT_EQ(fake_->Sent().size(), 1u);
}

}  // namespace
}  // namespace belmoric::rpc
