/*
 * Checks on real directories where crash dumps go, how a plugin's name becomes part of a file
 * name, and which directories are taken for dumps. Each filesystem test builds its own tree under
 * a TempDir, calls openDumpDirectory and reads the result back with ModeOf, so a refusal can also
 * be shown to have left nothing behind. Tests that need a second user change ownership, which
 * takes root, and skip themselves otherwise.
 */
#include "internal/modules/plugin_runtime/output/dump_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/testing/other_user.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::plugin_runtime {
namespace {

using base::testing::TempDir;

// The umask belongs to the whole process, so the destructor puts the old one back even when a
// failed ASSERT leaves the scope early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Uses lstat, so a link is described itself and not its target. A path that cannot be read gives
// 0, which the tests below use as "nothing was made here". The mask 07777 keeps the sticky bit, so
// that 01777 can be told from 0777.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A log file wins over the temporary directory: with /var/tmp and /var/log/belmoric/agent.log both
// given, the dumps go beside the log. A bare file name has no directory part and gives the
// relative "crash-dumps".
TEST(CrashDumpDirTest, BesideTheLogFileElseUnderTheTemporaryDirectory) {
  struct Case {
    const char* tmpdir;
    const char* log_file;
    const char* dir;
  } cases[] = {
      {"", "", "/tmp/belmoric-agent/crash-dumps"},
      {"/var/tmp/", "", "/var/tmp/belmoric-agent/crash-dumps"},
      {"relative", "", "relative/belmoric-agent/crash-dumps"},
      {"/var/tmp", "/var/log/belmoric/agent.log", "/var/log/belmoric/crash-dumps"},
      {"", "var/logs/agent.log", "var/logs/crash-dumps"},
      {"", "agent.log", "crash-dumps"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crashDumpDir(c.tmpdir, c.log_file), c.dir) << c.tmpdir << " " << c.log_file;
  }
}

// Dots stay and slashes go, so "a/../b" becomes the single component "a_.._b". One character gives
// one underscore, however many bytes it has: the two bytes of the last letter in "caf\xc3\xa9"
// become one "_", as does the lone byte 0xff. An empty name still needs a component and gets
// "plugin".
TEST(SanitizeFileComponentTest, KeepsOnlyPortableCharacters) {
  struct Case {
    const char* name;
    const char* component;
  } cases[] = {
      {"", "plugin"},          {"db-tools_2.1", "db-tools_2.1"},
      {"a/../b", "a_.._b"},    {"sp ace:colon", "sp_ace_colon"},
      {"caf\xc3\xa9", "caf_"}, {"bad\xff", "bad_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizeFileComponent(c.name), c.component) << c.name;
  }
}

TEST(OpenDumpDirectoryTest, CreatesMissingDirectoriesPrivateWhateverTheUmask) {
  // The mask 0277 also takes the owner's write bit: a plain mkdir with 0700 would leave 0500. A
  // result of 0700 therefore has to come from more than the mode given to mkdir.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    TempDir scratch;
    std::string dir = scratch.File("belmoric-agent/crash-dumps");
    {
      // The mask covers the call under test alone; the scratch directory is made before it.
      ScopedUmask umask(mask);
      // A trailing slash must not count as a further, empty component.
      auto opened = openDumpDirectory(dir + "/");
      ASSERT_TRUE(opened) << opened.error().Message();
      EXPECT_TRUE(opened->valid());
    }
    EXPECT_EQ(ModeOf(dir), 0700u) << "umask " << mask;
    EXPECT_EQ(ModeOf(scratch.File("belmoric-agent")), 0700u) << "umask " << mask;
  }
}

TEST(OpenDumpDirectoryTest, AcceptsAnExistingPrivateDirectoryAsItIs) {
  TempDir scratch;
  std::string dir = scratch.File("dumps");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_TRUE(openDumpDirectory(dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
}

TEST(OpenDumpDirectoryTest, RefusesWhatOthersCouldReachOrReplace) {
  TempDir scratch;
  std::string private_dir = scratch.File("private");
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);

  std::string link = scratch.File("link");
  // The target is private and belongs to the same user, so the link itself is the one reason left
  // to refuse.
  ASSERT_EQ(::symlink(private_dir.c_str(), link.c_str()), 0);
  auto through_link = openDumpDirectory(link);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().Message(), "open " + link + ": not a directory");

  // One bit for group or others is enough to refuse, even the lone search bit of 0701, and the
  // sticky bit of 01777 excuses nothing.
  for (mode_t mode : {mode_t{0750}, mode_t{0701}, mode_t{0777}, mode_t{01777}}) {
    std::string open_dir = scratch.File("open-" + std::to_string(mode));
    ASSERT_EQ(::mkdir(open_dir.c_str(), 0700), 0);
    // Set by chmod because the umask does not apply to it, while it could take bits away from the
    // mode given to mkdir.
    ASSERT_EQ(::chmod(open_dir.c_str(), mode), 0);
    auto opened = openDumpDirectory(open_dir);
    ASSERT_FALSE(opened) << mode;
    EXPECT_NE(opened.error().Message().find("open to group or others"), std::string::npos);
    EXPECT_EQ(ModeOf(open_dir), mode) << "a found directory is never changed";
  }

  // The mode 0600 is private, so the refusal comes from the file not being a directory; nothing
  // can be opened below it either.
  std::string file = scratch.Write("file", "x", 0600);
  EXPECT_FALSE(openDumpDirectory(file));
  EXPECT_FALSE(openDumpDirectory(file + "/below"));
  EXPECT_FALSE(openDumpDirectory(""));
}

TEST(OpenDumpDirectoryTest, RefusesADirectoryOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  TempDir scratch;
  std::string dir = scratch.File("foreign");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const uid_t other = base::testing::OtherUserId();
  // The mode stays 0700, which leaves the owner as the one thing wrong. Root could use the
  // directory all the same, so permissions alone would not bring about the refusal.
  ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
  auto opened = openDumpDirectory(dir);
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Message().find("owned by uid " + std::to_string(other)),
            std::string::npos);
}

// The default place is below the temporary directory, which every local user may write to. A
// user who puts a link or a directory of their own where the agent's directories go must neither
// steer the dumps elsewhere nor get a directory made inside one of theirs.
TEST(OpenDumpDirectoryTest, BelowADirectoryOthersMayWriteNoLinkIsFollowedAndNoOnesDirectoryUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the other user";
  const uid_t kLocalUser = base::testing::OtherUserId();
  TempDir scratch;
  // Stands in for the shared temporary directory: writable by everyone, with the sticky bit.
  const std::string shared = scratch.File("tmp");
  ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string chosen = scratch.File("chosen");
  ASSERT_EQ(::mkdir(chosen.c_str(), 0777), 0);
  ASSERT_EQ(::chown(chosen.c_str(), kLocalUser, kLocalUser), 0);

  const std::string agent_dir = shared + "/belmoric-agent";
  const std::string dump_dir = agent_dir + "/crash-dumps";
  ASSERT_EQ(::symlink(chosen.c_str(), agent_dir.c_str()), 0);
  auto through_link = openDumpDirectory(dump_dir);
  ASSERT_FALSE(through_link);
  // The message names agent_dir and not dump_dir: the walk ends at the first component that is a
  // link, before the last one is looked at.
  EXPECT_EQ(through_link.error().Message(), "open " + agent_dir + ": not a directory");
  EXPECT_EQ(ModeOf(chosen + "/crash-dumps"), 0u) << "nothing made where the link points";

  // Second attempt of the local user: a real directory of their own in place of the link.
  ASSERT_EQ(::unlink(agent_dir.c_str()), 0);
  ASSERT_EQ(::mkdir(agent_dir.c_str(), 0777), 0);
  ASSERT_EQ(::chown(agent_dir.c_str(), kLocalUser, kLocalUser), 0);
  auto foreign = openDumpDirectory(dump_dir);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Message(),
            agent_dir + " is owned by uid " + std::to_string(kLocalUser) +
                ", not by the agent's uid 0, in a directory others may write to");
  EXPECT_EQ(ModeOf(dump_dir), 0u) << "nothing made inside another user's directory";

  // The agent's own directories there are used, and made when missing.
  ASSERT_EQ(::rmdir(agent_dir.c_str()), 0);
  // The rmdir above works on an empty directory alone, so it also confirms that the refused call
  // left nothing inside.
  ASSERT_TRUE(openDumpDirectory(dump_dir));
  EXPECT_EQ(ModeOf(agent_dir), 0700u);
  EXPECT_EQ(ModeOf(dump_dir), 0700u);
}

// Where only the agent's user (or root) can write, a link is the administrator's choice: a log
// directory moved elsewhere by a link keeps its dumps.
TEST(OpenDumpDirectoryTest, ALinkInADirectoryOnlyTheAgentWritesIsFollowed) {
  TempDir scratch;
  const std::string real = scratch.File("real-logs");
  // Others may read this directory but not write to it. That is enough for a parent, while the
  // dump directory itself still has to be 0700.
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  const std::string logs = scratch.File("logs");
  ASSERT_EQ(::symlink(real.c_str(), logs.c_str()), 0);
  // The link is a parent here and not the dump directory itself, which is refused as a link even
  // in a private place.
  auto opened = openDumpDirectory(logs + "/crash-dumps");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(ModeOf(real + "/crash-dumps"), 0700u);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
