/*
 * Checks that large frame buffers are recycled only after their last holder lets go, that the
 * store stays within its size limits, and that messages share bytes instead of copying them. Reuse
 * is proved by comparing data pointers. The store is process-wide, so tests that check how much it
 * holds empty it first.
 */
#include "internal/bus/socket/frame_buffers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/bus/socket/message.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/socket/test_util.h"

namespace belmoric::bus::socket {
namespace {

using testing::UniqueAddress;

// Other tests of this process leave buffers behind: start from none kept.
void TakeAllKept() {
  // Ends because every kept buffer has at least the minimum capacity, so each call takes one out.
  while (RecycledBytesHeld() > 0)
    (void)TakeFrameBuffer(kRecycledBufferMin);
}

TEST(FrameBuffersTest, ALetGoFrameIsReusedButNeverOneStillHeld) {
  TakeAllKept();
  constexpr std::size_t kSize = 64 * 1024;
  Message held(std::string(kSize, 'h'));
  const char* held_bytes = held.data();
  std::string fresh = TakeFrameBuffer(kSize);
  EXPECT_NE(fresh.data(), held_bytes);
  EXPECT_TRUE(fresh.empty());
  EXPECT_GE(fresh.capacity(), kSize);

  Message copy = held;
  held = Message();
  // Dropping one of two references must not recycle the bytes; only clearing the copy below does.
  EXPECT_EQ(RecycledBytesHeld(), 0u) << "kept while a copy still holds it";
  EXPECT_EQ(copy.view(), std::string(kSize, 'h'));
  copy = Message();
  EXPECT_GE(RecycledBytesHeld(), kSize);

  std::string reused = TakeFrameBuffer(kSize);
  EXPECT_EQ(reused.data(), held_bytes);
  EXPECT_TRUE(reused.empty());
  EXPECT_EQ(RecycledBytesHeld(), 0u);
}

TEST(FrameBuffersTest, OnlyLargeBuffersAreKeptAndTheNewestWithinTheBound) {
  TakeAllKept();
  const std::size_t sizes[] = {kRecycledBufferMin - 1, kRecycledBufferMax + 1};
  for (std::size_t size : sizes) {
    std::string buffer;
    buffer.reserve(size);
    RecycleFrameBuffer(std::move(buffer));
    EXPECT_EQ(RecycledBytesHeld(), 0u) << size;
  }
  // Offers eight buffers of 1 MiB to a store bounded at 4 MiB, so the later ones have to evict
  // earlier ones.
  for (std::size_t i = 0; i < 2 * kRecycledBytesHeld / kRecycledBufferMax; ++i) {
    std::string buffer;
    buffer.reserve(kRecycledBufferMax);
    RecycleFrameBuffer(std::move(buffer));
    EXPECT_LE(RecycledBytesHeld(), kRecycledBytesHeld);
  }
  // More than 3 MiB must remain: eviction stops as soon as the new buffer fits and does not empty
  // the store.
  EXPECT_GT(RecycledBytesHeld(), kRecycledBytesHeld - kRecycledBufferMax);
  // A full store makes room for the newest buffer.
  std::string newest;
  newest.reserve(64 * 1024);
  const char* newest_bytes = newest.data();
  RecycleFrameBuffer(std::move(newest));
  EXPECT_LE(RecycledBytesHeld(), kRecycledBytesHeld);
  // The larger buffers would fit this request too; the search from the newest end is what returns
  // this one.
  EXPECT_EQ(TakeFrameBuffer(64 * 1024).data(), newest_bytes);
  TakeAllKept();
}

TEST(FrameBuffersTest, ReserveFrameKeepsWhatTheFrameHolds) {
  std::string frame = "topic\n";
  ReserveFrame(frame, 32 * 1024);
  EXPECT_EQ(frame, "topic\n");
  EXPECT_GE(frame.capacity(), 32u * 1024);
}

// Every subscriber shares one frame; it stays whole after its publisher is gone, while later
// frames are built in recycled buffers.
TEST(FrameBuffersTest, ASharedFrameOutlivesItsPublisher) {
  const std::string address = UniqueAddress();
  SocketPtr first = NewSubSocket();
  SocketPtr second = NewSubSocket();
  {
    SocketPtr pub = NewPubSocket();
    ASSERT_OK(pub->Listen(address));
    for (const SocketPtr& sub : {first, second}) {
      ASSERT_OK(sub->SetOption(kOptionSubscribe, std::string()));
      ASSERT_OK(sub->Dial(address));
    }
    ASSERT_OK(pub->Send(Message(std::string(64 * 1024, 'a'))));
    // Both subscribers must already have the frame queued, since the publisher is closed and
    // destroyed before either receives.
    ASSERT_OK(pub->Close());
  }
  auto from_first = first->TryRecv();
  ASSERT_OK(from_first);
  auto from_second = second->TryRecv();
  ASSERT_OK(from_second);
  EXPECT_EQ(from_first->data(), from_second->data()) << "each subscriber got a copy";
  from_first = Message();
  // The four buffers stay alive together, so each is distinct memory. Filling them with 'b' would
  // show in the frame still held if any of them shared its bytes.
  std::vector<std::string> later(4);
  for (std::string& frame : later) {
    frame = TakeFrameBuffer(64 * 1024);
    EXPECT_NE(frame.data(), from_second->data()) << "a frame still held was handed out";
    frame.assign(64 * 1024, 'b');
  }
  EXPECT_EQ(from_second->view(), std::string(64 * 1024, 'a'));
}

}  // namespace
}  // namespace belmoric::bus::socket
