/*
 * Checks UniqueFd with real descriptors of /dev/null, asking the kernel whether a number is still
 * open rather than trusting the wrapper's own state.
 */
#include "internal/base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace belmoric::base {
namespace {

bool isOpen(int fd) {
  // F_GETFD changes nothing and fails for a number that is not open.
  return ::fcntl(fd, F_GETFD) != -1;
}

int openNull() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

TEST(UniqueFdTest, ClosesAtScopeEndAndNotAfterRelease) {
  int closed_fd = openNull();
  ASSERT_GE(closed_fd, 0);
  { UniqueFd owner(closed_fd); }
  EXPECT_FALSE(isOpen(closed_fd));

  int released_fd = openNull();
  ASSERT_GE(released_fd, 0);
  {
    UniqueFd owner(released_fd);
    EXPECT_EQ(owner.release(), released_fd);
    EXPECT_FALSE(owner.valid());
  }
  EXPECT_TRUE(isOpen(released_fd));
  ::close(released_fd);
}

TEST(UniqueFdTest, MovingHandsOverOwnershipAndClosesWhatTheTargetHeld) {
  int first = openNull();
  int second = openNull();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);

  UniqueFd a(first);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);

  UniqueFd c(second);
  c = std::move(b);
  EXPECT_FALSE(isOpen(second));
  EXPECT_EQ(c.get(), first);
  EXPECT_TRUE(isOpen(first));

  // A self-move must keep the descriptor: the assignment skips reset when source and target are
  // the same object.
  c = std::move(c);
  EXPECT_TRUE(isOpen(first));

  c.reset();
  EXPECT_FALSE(isOpen(first));
}

TEST(UniqueFdTest, CloseReportsTheResultOnce) {
  UniqueFd fd(openNull());
  ASSERT_TRUE(fd.valid());
  EXPECT_EQ(fd.Close(), 0);
  EXPECT_FALSE(fd.valid());
  // Nothing is held any more, so this returns 0 without calling close.
  EXPECT_EQ(fd.Close(), 0);

  // A number this process is expected not to have open, so that close itself fails.
  UniqueFd bad(1'000'000);
  errno = 0;
  EXPECT_EQ(bad.Close(), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace belmoric::base
