#include "internal/agent/directory_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace belmoric::agent
