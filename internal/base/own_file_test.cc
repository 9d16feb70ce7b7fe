#include "internal/base/own_file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/file_system.h"
#include "internal/base/os_error.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::base {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A user other than the test's, for the cases that need root to play them.
constexpr uid_t kOtherUser = 65534;

TEST(ReadOwnFileTest, ReadsOnlyWhatNobodyElseCanHaveWritten) {
  enum class Expect { kRead, kNotOwn, kFailed };
  struct Case {
    std::string name;
    std::function<void(const TempDir&, const std::string& path)> make;
    Expect expect;
    // The content read, or what the error says after the path.
    std::string text;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"the user's own", [](const TempDir& dir, auto&) { dir.Write("f", "kept", 0600); },
       Expect::kRead, "kept"},
      {"readable by others", [](const TempDir& dir, auto&) { dir.Write("f", "kept", 0644); },
       Expect::kRead, "kept"},
      {"writable by others", [](const TempDir& dir, auto&) { dir.Write("f", "x", 0602); },
       Expect::kNotOwn, " can be written by users other than its owner (mode 0602)"},
      {"writable by its group", [](const TempDir& dir, auto&) { dir.Write("f", "x", 0660); },
       Expect::kNotOwn, " can be written by users other than its owner (mode 0660)"},
      {"a second name",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(::link(dir.Write("elsewhere", "x", 0600).c_str(), path.c_str()), 0);
       },
       Expect::kNotOwn, " has 2 names (hard links)"},
      {"a link to the user's own",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(::symlink(dir.Write("elsewhere", "x", 0600).c_str(), path.c_str()), 0);
       },
       Expect::kNotOwn, " is a symbolic link"},
      // What only the user can have made there reads as a damaged file would.
      {"the user's FIFO",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       Expect::kRead, ""},
      {"the user's directory",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); },
       Expect::kFailed, ": is a directory"},
      {"a directory others can write",
       [](const TempDir&, const std::string& path) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       },
       Expect::kNotOwn, " can be written by users other than its owner (mode 0777)"},
      {"nothing", [](const TempDir&, auto&) {}, Expect::kFailed, ": no such file or directory"},
      {"another user's",
       [](const TempDir& dir, const std::string&) {
         ASSERT_EQ(::chown(dir.Write("f", "x", 0600).c_str(), kOtherUser, kOtherUser), 0);
       },
       Expect::kNotOwn, " is owned by uid 65534, not by the agent's uid 0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir dir;
    const std::string path = dir.File("f");
    c.make(dir, path);
    auto content = OsFileSystem().ReadOwnFile(path);
    if (c.expect == Expect::kRead) {
      ASSERT_TRUE(content) << content.error().Message();
      EXPECT_EQ(*content, c.text);
      continue;
    }
    ASSERT_FALSE(content);
    EXPECT_EQ(Is(content.error(), ErrNotOwnFile), c.expect == Expect::kNotOwn);
    EXPECT_THAT(content.error().Message(), HasSubstr(path + c.text));
  }
  EXPECT_TRUE(Is(OsFileSystem().ReadOwnFile("/nonexistent-belmoric-file").error(), ErrNotExist));
}

TEST(CheckOwnDirectoryTest, RefusesADirectoryOthersCanChange) {
  struct Case {
    std::string name;
    // The directories made below the test's own, outermost first, with their modes.
    std::vector<std::pair<std::string, mode_t>> dirs;
    bool own;
    std::string refusal;
    uid_t owner_of_last = ::geteuid();
  };
  const std::vector<Case> cases = {
      {"closed", {{"data", 0750}}, true, ""},
      {"open to others",
       {{"data", 0757}},
       false,
       "data can be written by users other than its owner (mode 0757)"},
      {"sticky but open", {{"data", 01777}}, false, "(mode 1777)"},
      {"open to its group", {{"data", 0770}}, false, "(mode 0770)"},
      {"below a directory others can write",
       {{"shared", 0777}, {"shared/data", 0700}},
       false,
       "shared can be written by users other than its owner (mode 0777)"},
      {"below a sticky one", {{"shared", 01777}, {"shared/data", 0700}}, true, ""},
      {"another user's",
       {{"shared", 01777}, {"shared/data", 0700}},
       false,
       "data is owned by uid 65534, not by the agent's user or root",
       kOtherUser},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner_of_last != ::geteuid() && ::geteuid() != 0) continue;
    TempDir top;
    std::string last;
    for (const auto& [name, mode] : c.dirs) {
      last = top.File(name);
      ASSERT_EQ(::mkdir(last.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(last.c_str(), mode), 0);
    }
    if (c.owner_of_last != ::geteuid()) {
      ASSERT_EQ(::chown(last.c_str(), c.owner_of_last, c.owner_of_last), 0);
    }
    // Reached through a link, which is followed.
    const std::string link = top.File("link");
    ASSERT_EQ(::symlink(last.c_str(), link.c_str()), 0);
    auto checked = CheckOwnDirectory(link);
    EXPECT_EQ(checked.has_value(), c.own) << (checked ? "" : checked.error().Message());
    if (!checked) {
      EXPECT_TRUE(Is(checked.error(), ErrNotOwnFile));
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refusal));
    }
  }
  auto missing = CheckOwnDirectory("/nonexistent-belmoric-dir");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

}  // namespace
}  // namespace belmoric::base
