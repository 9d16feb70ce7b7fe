#include "internal/base/fd_hand_over.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace belmoric::base {
namespace {

// A close and a wake-up that ThreadSanitizer does not see, as it does not see the core library's.
void UnseenClose(int fd) {
  ::syscall(SYS_close, fd);
}
void UnseenWake(int event) {
  const std::uint64_t one = 1;
  ::syscall(SYS_write, event, &one, sizeof one);
}
void UnseenWait(int event) {
  std::uint64_t count = 0;
  ::syscall(SYS_read, event, &count, sizeof count);
}

// One thread hands a socket end to a library that closes it out of ThreadSanitizer's sight;
// another, with nothing ordering it after the first, then creates a socket pair that gets the
// same number. Without the hand-off, the sanitizer takes that creation for a race with the
// first one, and the program ends with its report.
TEST(HandOverFdTest, ANumberClosedUnseenAfterItsHandOverIsCreatedAgainWithoutAReport) {
  if (!kThreadSanitizer) GTEST_SKIP() << "only ThreadSanitizer keeps a record of each descriptor";
  const int handed_over = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(handed_over, 0);
  int first[2] = {-1, -1};
  int second[2] = {-1, -1};
  std::thread creator([&] {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, first) == 0) {
      UnseenClose(HandOverFd(first[0]));
      ::close(first[1]);
    }
    UnseenWake(handed_over);
  });
  std::thread reuser([&] {
    UnseenWait(handed_over);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, second) == 0) {
      ::close(second[0]);
      ::close(second[1]);
    }
  });
  creator.join();
  reuser.join();
  ::close(handed_over);
  ASSERT_GE(first[0], 0);
  EXPECT_TRUE(second[0] == first[0] || second[1] == first[0])
      << "the second pair did not reuse the number handed over, so nothing was shown";
}

}  // namespace
}  // namespace belmoric::base
