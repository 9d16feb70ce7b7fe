#include "internal/plugin_host/stream_call_read_lane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/one_shot.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {
namespace {

namespace pb = ::plugin::v1;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

pb::StreamData Data(const std::string& payload) {
  pb::StreamData data;
  data.set_payload(payload);
  return data;
}

using Read = std::optional<std::string>;

// A lane whose transport counts the reads it is handed; the test completes each one with the
// message of its choosing, as gRPC completes a read on a thread of its own.
class ReadLaneTest : public ::testing::Test {
 protected:
  // Lets a reader still waiting, when a test failed, go.
  void TearDown() override {
    lane_.Close();
    lane_.ReadDone(false);
  }

  int reads() {
    base::MutexLock lock(mu_);
    return reads_;
  }

  // Waits until the lane has started its `n`th read.
  bool awaitRead(int n) {
    base::MutexLock lock(mu_);
    return base::RealMonotonic().WaitUntil(mu_, started_, base::RealMonotonic().After(30s),
                                           [&]() BELMORIC_REQUIRES(mu_) { return reads_ >= n; });
  }

  // Completes the read in flight with `payload`, or with the plugin's end.
  void complete(Read payload) {
    pb::StreamData* slot = [this] {
      base::MutexLock lock(mu_);
      return slot_;
    }();
    if (payload) *slot = Data(*payload);
    lane_.ReadDone(payload.has_value());
  }

  // NextRead on a task of its own, as the stream bridge's receive task calls it; the payload it
  // returned arrives in the mailbox.
  std::shared_ptr<base::OneShot<Read>> readOnTask(std::size_t limit_bytes) {
    auto got = std::make_shared<base::OneShot<Read>>();
    tasks_.Go("reader", [this, got, limit_bytes] {
      std::optional<pb::StreamData> data = lane_.NextRead(limit_bytes);
      got->TryPut(data ? Read(data->payload()) : std::nullopt);
    });
    return got;
  }

  base::Mutex mu_;
  base::CondVar started_;
  int reads_ BELMORIC_GUARDED_BY(mu_) = 0;
  pb::StreamData* slot_ BELMORIC_GUARDED_BY(mu_) = nullptr;
  ReadLane<pb::StreamData> lane_{[this](pb::StreamData* slot) {
    {
      base::MutexLock lock(mu_);
      ++reads_;
      slot_ = slot;
    }
    started_.NotifyAll();
  }};
  base::TaskGroup tasks_;
};

constexpr auto kBound = 30s;

TEST_F(ReadLaneTest, ReadingAheadStopsAtTheLimitAndResumesAsMessagesAreTaken) {
  const std::size_t limit = 2 * Data("m1").ByteSizeLong();
  auto first = readOnTask(limit);
  ASSERT_TRUE(awaitRead(1));
  // Each completed read starts the next at once while less than the limit waits.
  complete("m1");
  EXPECT_EQ(reads(), 2);
  std::optional<Read> got = first->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "m1");

  complete("m2");
  EXPECT_EQ(reads(), 3);
  complete("m3");
  EXPECT_EQ(reads(), 3) << "two messages wait: the limit";

  got = readOnTask(limit)->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "m2");
  EXPECT_EQ(reads(), 4) << "taking one made room";
  got = readOnTask(limit)->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "m3");
  EXPECT_EQ(reads(), 4) << "one read is in flight at a time";
}

TEST_F(ReadLaneTest, TheBypassIsOfferedOnlyWhatAWaitingReaderWouldTakeNext) {
  std::vector<std::string> taken;
  lane_.SetBypass([&](pb::StreamData& data) {
    if (data.payload().starts_with("take")) {
      taken.push_back(data.payload());
      return true;
    }
    return false;
  });
  auto read = readOnTask(1024);
  ASSERT_TRUE(awaitRead(1));
  complete("take-1");
  complete("keep-2");
  std::optional<Read> got = read->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "keep-2") << "a declined message goes to the reader";
  tasks_.Wait();

  // Nobody waits in NextRead now: what is read waits for the next caller, bypass or not.
  complete("take-3");
  complete(std::nullopt);
  got = readOnTask(1024)->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "take-3");
  EXPECT_THAT(taken, ElementsAre("take-1"));
}

TEST_F(ReadLaneTest, AReadInFlightAtTheCloseIsStillDeliveredAndNothingIsReadAfter) {
  auto read = readOnTask(1024);
  ASSERT_TRUE(awaitRead(1));
  lane_.Close();
  complete("last");
  std::optional<Read> got = read->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, "last");

  got = readOnTask(1024)->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(lane_.StartRead(), nullptr);
  EXPECT_EQ(reads(), 1);
}

TEST_F(ReadLaneTest, ThePluginsEndEndsReadingAhead) {
  auto read = readOnTask(1024);
  ASSERT_TRUE(awaitRead(1));
  complete(std::nullopt);
  std::optional<Read> got = read->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, std::nullopt);

  got = readOnTask(1024)->WaitFor(kBound);
  ASSERT_TRUE(got) << "the reader still waits";
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_EQ(reads(), 1);
}

}  // namespace
}  // namespace belmoric::plugin_host
