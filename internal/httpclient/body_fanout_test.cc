/*
 * Checks three properties of the fan-out: complete, ordered delivery in bounded blocks,
 * back-pressure on Push while a consumer holds its block, and the end of the fan-out on a consumer
 * error. Seen records blocks under its own mutex, because consumers run on other threads, and its
 * contents are compared only after Finish has joined them.
 */
#include "internal/httpclient/body_fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"

namespace belmoric::httpclient {
namespace {

// What one consumer was given, block by block.
struct Seen {
  base::Mutex mu;
  std::vector<std::string> blocks;

  // The callback keeps a pointer to this Seen, which must therefore outlive the fan-out that calls
  // it.
  BodyFanout::Consumer Consumer() {
    return [this](std::string_view block) -> base::Result<> {
      base::MutexLock lock(mu);
      // Copies the bytes, since the view points into a slot that Push fills again later.
      blocks.emplace_back(block);
      return {};
    };
  }
  std::string Joined() {
    base::MutexLock lock(mu);
    std::string all;
    for (const std::string& block : blocks)
      all += block;
    return all;
  }
};

TEST(BodyFanoutTest, EveryConsumerGetsTheWholeBodyInOrderInBoundedBlocks) {
  struct Case {
    std::size_t body_bytes;
    std::size_t chunk_bytes;
  };
  // Covers an empty body, a chunk of exactly one block, chunks that straddle block borders, and a
  // single 64-byte chunk that Push has to split.
  const Case cases[] = {{0, 1}, {1, 1}, {7, 7}, {100, 3}, {1000, 64}, {64, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body_bytes << " bytes in chunks of " << c.chunk_bytes);
    std::string body;
    for (std::size_t i = 0; i < c.body_bytes; ++i)
      body += static_cast<char>('a' + i % 26);
    Seen seen[3];
    {
      BodyFanout fanout({seen[0].Consumer(), seen[1].Consumer(), seen[2].Consumer()},
                        {.block_bytes = 7, .max_blocks = 2});
      for (std::size_t at = 0; at < body.size(); at += c.chunk_bytes) {
        ASSERT_TRUE(fanout.Push(std::string_view(body).substr(at, c.chunk_bytes)));
      }
      ASSERT_TRUE(fanout.Finish());
    }
    for (Seen& one : seen) {
      EXPECT_EQ(one.Joined(), body);
      for (const std::string& block : one.blocks) {
        EXPECT_FALSE(block.empty());
        EXPECT_LE(block.size(), 7u);
      }
      // Division rounded up: 100 bytes give 106 / 7 = 15 blocks, 14 full ones and one of 2 bytes,
      // and an empty body gives 6 / 7 = 0.
      EXPECT_EQ(one.blocks.size(), (c.body_bytes + 6) / 7);
    }
  }
}

TEST(BodyFanoutTest, PushWaitsWhileEveryBlockIsHeld) {
  base::Mutex mu;
  base::CondVar changed;
  bool open = false;
  std::atomic<int> pushed{0};
  int pushed_when_released = -1;
  Seen fast;
  // Stays inside its first call until open is set, so its taken count remains 0 and both slots
  // stay in use. It notes pushed before returning, while the ninth Push still has no slot.
  BodyFanout fanout({[&](std::string_view) -> base::Result<> {
                       base::MutexLock lock(mu);
                       changed.Wait(mu, [&] { return open; });
                       if (pushed_when_released < 0) pushed_when_released = pushed.load();
                       return {};
                     },
                     fast.Consumer()},
                    {.block_bytes = 4, .max_blocks = 2});
  std::thread producer([&] {
    for (int i = 0; i < 40; ++i) {
      ASSERT_TRUE(fanout.Push("x"));
      {
        // The count changes under mu so that the waiting thread cannot test the old value and then
        // miss the notification before it sleeps.
        base::MutexLock lock(mu);
        pushed.store(i + 1);
      }
      changed.NotifyAll();
    }
  });
  {
    base::MutexLock lock(mu);
    // Two whole blocks fit; the ninth byte needs the slot the held consumer still reads.
    changed.Wait(mu, [&] { return pushed.load() >= 8; });
    open = true;
  }
  changed.NotifyAll();
  producer.join();
  ASSERT_TRUE(fanout.Finish());
  EXPECT_EQ(pushed_when_released, 8);
  EXPECT_EQ(fast.Joined(), std::string(40, 'x'));
}

TEST(BodyFanoutTest, AConsumerErrorEndsTheFanout) {
  const base::Error refused("disk full");
  std::atomic<int> calls{0};
  Seen other;
  BodyFanout fanout({[&](std::string_view) -> base::Result<> {
                       if (++calls == 2) return base::Fail(refused);
                       return {};
                     },
                     other.Consumer()},
                    {.block_bytes = 1, .max_blocks = 2});
  // The failing consumer stops taking blocks, so a long enough body must see the failure.
  bool failed = false;
  // The failing consumer's count stays at 1, so at most three one-byte blocks can be published
  // before Push must wait and then return the error. The 10000 only bounds the loop should the
  // error never show.
  for (int i = 0; i < 10000 && !failed; ++i) {
    auto pushed = fanout.Push("y");
    if (!pushed) {
      EXPECT_TRUE(base::Is(pushed.error(), refused));
      failed = true;
    }
  }
  EXPECT_TRUE(failed);
  auto finished = fanout.Finish();
  ASSERT_FALSE(finished);
  EXPECT_TRUE(base::Is(finished.error(), refused));
  // A consumer's thread returns after its error, so there is no third call.
  EXPECT_EQ(calls.load(), 2);
  // Finish acts once and keeps its outcome.
  EXPECT_FALSE(fanout.Finish());
}

}  // namespace
}  // namespace belmoric::httpclient
