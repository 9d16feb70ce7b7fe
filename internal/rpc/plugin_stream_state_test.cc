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

#include "internal/rpc/errors.h"
#include "internal/rpc/fake_plugin_stream.h"

namespace belmoric::rpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakePluginStream;

// Short enough for tests that watch it pass, long enough that a loaded machine does not pass it
// by accident; tests that only need sends to go through wait as long as in production.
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

TEST_F(PluginStreamStateTest, SlowSendWithinTheDeadlineSucceedsAndFreesTheLane) {
  auto state = NewState();
  fake_->Hold();
  std::thread releaser([&] {
    fake_->WaitForSends(1);
    // Held for a while, and released with most of the deadline still to go, so that a late
    // wake-up on a loaded machine cannot carry the release past it.
    std::this_thread::sleep_for(kWedge / 4);
    fake_->Release();
  });
  EXPECT_TRUE(state->Send(Call("slow")));
  releaser.join();
  fake_->StopHolding();
  EXPECT_TRUE(state->Send(Call("next")));
  EXPECT_FALSE(state->Wedged().IsClosed());
}

TEST_F(PluginStreamStateTest, SendBlockedBeyondTheDeadlineWedgesTheStreamForGood) {
  auto state = NewState();
  fake_->Hold();
  std::optional<base::Result<>> waiter_result;
  Clock::time_point waiter_done;
  auto start = Clock::now();
  // The waiter joins halfway to the wedge: its own slot deadline would end its wait half a wedge
  // time after the wedge, far enough apart to tell the two on a loaded machine.
  std::thread waiter([&] {
    fake_->WaitForSends(1);
    std::this_thread::sleep_for(kWedge / 2);
    waiter_result = state->Send(Call("waiting"));
    waiter_done = Clock::now();
  });
  auto blocked = state->Send(Call("stuck"));
  auto owner_done = Clock::now();
  waiter.join();

  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), ErrPluginRPCStreamWedged));
  EXPECT_GE(owner_done - start, kWedge);
  ASSERT_TRUE(waiter_result.has_value());
  ASSERT_FALSE(*waiter_result);
  EXPECT_TRUE(base::Is(waiter_result->error(), ErrPluginRPCStreamWedged));
  // The waiter is woken by the wedge itself, not by its own slot deadline.
  EXPECT_LT(waiter_done - owner_done, kWedge / 2);
  EXPECT_TRUE(state->Wedged().IsClosed());

  // The stuck transport send finishing does not reopen the lane.
  fake_->Release();
  ASSERT_TRUE(fake_->WaitForCompleted(1));
  auto later_start = Clock::now();
  auto later = state->Send(Call("later"));
  ASSERT_FALSE(later);
  EXPECT_TRUE(base::Is(later.error(), ErrPluginRPCStreamWedged));
  EXPECT_LT(Clock::now() - later_start, kWedge / 2);
  EXPECT_EQ(fake_->Sent().size(), 1u);
}

TEST_F(PluginStreamStateTest, WaiterWhoseSlotDeadlinePassesFirstIsBusy) {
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
  std::this_thread::sleep_for(kWedge / 2);
  fake_->Release();  // "first" done at 0.5 (in wedge times); the next one takes the slot
  EXPECT_TRUE(fake_->WaitForSends(2));
  // The other gives up at its slot deadline, about 1.0; the slot is held until it has.
  EXPECT_TRUE(one_returned.WaitFor(10s));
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

TEST_F(PluginStreamStateTest, BlockedSenderKeepsTheTransportAliveAfterEveryOwnerLetGo) {
  auto state = NewState();
  fake_->Hold();
  EXPECT_FALSE(state->Send(Call("stuck")));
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
