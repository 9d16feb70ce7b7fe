/*
 * Checks how a message built from a head and a tail reads, and who ends up with the tail's buffer
 * when it is released. Copies of a message share their bytes, so the tests compare data pointers:
 * an equal pointer means the same buffer, a different one a copy. Releasing consumes one holder
 * and must leave the other holders' bytes as they were.
 */
#include "internal/bus/socket/message.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace belmoric::bus::socket {
namespace {

// Far beyond what a std::string stores inside itself, so moving the tail keeps its heap buffer and
// pointer checks mean something.
constexpr std::size_t kTailSize = 64 * 1024;

TEST(MessageTest, AMessageInTwoPartsReadsAsItsPartsJoined) {
  Message message("head:", std::string(kTailSize, 't'));
  EXPECT_TRUE(message.has_tail());
  EXPECT_EQ(message.size(), 5 + kTailSize);
  EXPECT_EQ(message.head(), "head:");
  EXPECT_EQ(message.tail(), std::string(kTailSize, 't'));
  EXPECT_EQ(message.view(), "head:" + std::string(kTailSize, 't'));
  EXPECT_EQ(message.ToString(), message.view());

  Message whole(std::string("all of it"));
  EXPECT_FALSE(whole.has_tail());
  EXPECT_EQ(whole.head(), "all of it");
  EXPECT_EQ(whole.tail(), "");
  EXPECT_EQ(std::move(whole).ReleaseTail(), "");
}

// Receivers of one message on several threads read it whole at once: it is joined once, and
// every one of them sees the same bytes.
TEST(MessageTest, ReadersOnSeveralThreadsShareOneJoinedCopy) {
  const Message message("head:", std::string(kTailSize, 't'));
  std::vector<const char*> seen(4);
  std::vector<std::thread> readers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    readers.emplace_back([&seen, i, copy = message] {
      EXPECT_EQ(copy.view().substr(0, 5), "head:");
      // Each thread reads through its own copy, so equal pointers show that the joined bytes
      // belong to the shared message.
      seen[i] = copy.data();
    });
  }
  for (auto& reader : readers)
    reader.join();
  for (const char* data : seen)
    EXPECT_EQ(data, message.data());
}

TEST(MessageTest, TheLastHolderTakesTheTailWithoutACopyAndOthersCopyIt) {
  std::string tail(kTailSize, 't');
  const char* tail_bytes = tail.data();
  Message message("head:", std::move(tail));
  Message shared = message;

  // The original still holds the tail, so this release has to copy.
  std::string copied = std::move(shared).ReleaseTail();
  EXPECT_NE(copied.data(), tail_bytes);
  EXPECT_EQ(copied, std::string(kTailSize, 't'));
  EXPECT_EQ(message.tail(), copied) << "a copy's release changed the message";

  // The other holder has released its share, so the original buffer itself is handed out.
  std::string taken = std::move(message).ReleaseTail();
  EXPECT_EQ(taken.data(), tail_bytes);
  EXPECT_EQ(taken.size(), kTailSize);
}

TEST(MessageTest, ReleaseOfAMessageInTwoPartsGivesItsBytesWhole) {
  const std::string whole = "head:" + std::string(kTailSize, 't');
  // Joined already or not, shared or not: all four combinations must release the same bytes.
  for (bool read_before : {false, true}) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "read before " << read_before << ", shared " << shared);
      Message message("head:", std::string(kTailSize, 't'));
      if (read_before) {
        EXPECT_EQ(message.view(), whole);
      }
      Message other = shared ? message : Message();
      EXPECT_EQ(std::move(message).Release(), whole);
      if (shared) {
        EXPECT_EQ(other.view(), whole);
      }
    }
  }
}

}  // namespace
}  // namespace belmoric::bus::socket
