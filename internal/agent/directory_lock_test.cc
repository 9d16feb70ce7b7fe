#include "internal/agent/directory_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/own_file.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::agent {
namespace {

using ::testing::HasSubstr;

// The lock file gets the agent's pid written into it: a name that leads to another file, which
// another user could have put in a directory they can write, is refused, and that file is left as
// it was.
TEST(AgentDirectoryLocksTest, ALockFileThatLeadsToAnotherFileIsRefusedAndLeftAlone) {
  struct Case {
    std::string name;
    int (*make)(const char* target, const char* name);
    std::string refusal;
  };
  const Case cases[] = {
      {"a second name", ::link, "has 2 names (hard links)"},
      {"a link", ::symlink, "too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    const std::string other = dir.Write("other", "precious\n", 0600);
    dir.Write("data/.keep", "", 0600);
    const std::string lock = dir.File("data/belmoric-agent.lock");
    ASSERT_EQ(c.make(other.c_str(), lock.c_str()), 0);

    auto locks = AgentDirectoryLocks::Acquire({{"data directory", dir.File("data"), 0750}});
    ASSERT_FALSE(locks);
    EXPECT_THAT(locks.error().Message(), HasSubstr(lock));
    EXPECT_THAT(locks.error().Message(), HasSubstr(c.refusal));
    EXPECT_EQ(dir.Read("other"), "precious\n");
  }
}

TEST(AgentDirectoryLocksTest, TheAgentsOwnLockFileIsTakenAgain) {
  base::testing::TempDir dir;
  const std::vector<ExclusiveDirectory> dirs = {{"data directory", dir.File("data"), 0750}};
  { ASSERT_TRUE(AgentDirectoryLocks::Acquire(dirs)); }
  auto again = AgentDirectoryLocks::Acquire(dirs);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(dir.Read("data/belmoric-agent.lock"), std::to_string(::getpid()) + "\n");
}

// Locks `data` under a file size limit of 3 bytes, which takes part of the pid and then no more,
// lifts the limit and prints what is told as unwritten; ends with 0 when that names the cause the
// rest met and the part that was taken is in the file.
[[noreturn]] void LockUnderAThreeByteFileLimit(const std::string& data) {
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = 3;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  auto locks = AgentDirectoryLocks::Acquire({{"data directory", data, 0750}});
  limit.rlim_cur = before;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
  if (!locks || locks->unwritten().size() != 1) ::_exit(3);
  const std::string told = locks->unwritten()[0].Message();
  std::fprintf(stderr, "unwritten: %s\n", told.c_str());
  if (std::filesystem::file_size(data + "/belmoric-agent.lock") != 3) ::_exit(4);
  ::_exit(told.find("file too large") != std::string::npos ? 0 : 1);
}

TEST(AgentDirectoryLocksTest, APidWrittenInPartIsToldWithTheCauseOfTheRest) {
  base::testing::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(LockUnderAThreeByteFileLimit(dir.File("data")), ::testing::ExitedWithCode(0),
              "unwritten: write .*belmoric-agent.lock: file too large");
}

}  // namespace
}  // namespace belmoric::agent
