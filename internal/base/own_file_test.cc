/*
 * Builds files, links and directory trees with chosen modes and owners and checks which are
 * accepted. One test reads through OsFileSystem().ReadOwnFile, the other calls CheckOwnDirectory.
 * Both run a table of cases, each in a fresh temporary directory, and compare the error's text and
 * whether ErrNotOwnFile is in its chain. Cases involving a second user need chown, so they are
 * passed over unless the process runs as root.
 */
#include "internal/base/own_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/base/file_system.h"
#include "internal/base/os_error.h"
#include "internal/base/testing/other_user.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::base {
namespace {

using testing::ClosedTempDir;
using ::testing::HasSubstr;
using testing::OtherUserId;
using testing::TempDir;

TEST(ReadOwnFileTest, ReadsOnlyWhatNobodyElseCanHaveWritten) {
  // kNotOwn is a refusal with ErrNotOwnFile in its chain; kFailed is an error without it, such as
  // that of a missing file.
  enum class Expect { kRead, kNotOwn, kFailed };
  struct Case {
    std::string name;
    // Puts the thing to be read at `path`, or leaves it missing. The directory is passed as well,
    // for cases that need a second entry beside it.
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
         // Owner and mode are acceptable here, so the refusal can come only from the link count,
         // which is 2 once the same file has both names.
         ASSERT_EQ(::link(dir.Write("elsewhere", "x", 0600).c_str(), path.c_str()), 0);
       },
       Expect::kNotOwn, " has 2 names (hard links)"},
      {"a link to the user's own",
       [](const TempDir& dir, const std::string& path) {
         // The target would pass by itself, so it is the link that has to be refused.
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
         // Unlike mkdir, chmod is not cut by the umask: asking mkdir for 0777 under a umask of 022
         // would give 0755, which others cannot write.
         ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       },
       Expect::kNotOwn, " can be written by users other than its owner (mode 0777)"},
      {"nothing", [](const TempDir&, auto&) {}, Expect::kFailed, ": no such file or directory"},
      {"another user's",
       [](const TempDir& dir, const std::string&) {
         // Giving a file away takes root, so this case runs only with effective uid 0, which is
         // why the expected text can name that uid outright.
         ASSERT_EQ(::chown(dir.Write("f", "x", 0600).c_str(), OtherUserId(), OtherUserId()), 0);
       },
       Expect::kNotOwn, fmt::format(" is owned by uid {}, not by the agent's uid 0", OtherUserId()),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    // Every case uses the name "f", so each needs an empty directory.
    TempDir dir;
    const std::string path = dir.File("f");
    c.make(dir, path);
    auto content = OsFileSystem().ReadOwnFile(path);
    // For the FIFO, which nobody has open for writing, this means empty content and also that the
    // read did not wait for a writer.
    if (c.expect == Expect::kRead) {
      ASSERT_TRUE(content) << content.error().Message();
      EXPECT_EQ(*content, c.text);
      continue;
    }
    ASSERT_FALSE(content);
    // Compared in both directions: an ordinary failure must not carry ErrNotOwnFile, or callers
    // could not tell it from a refusal.
    EXPECT_EQ(Is(content.error(), ErrNotOwnFile), c.expect == Expect::kNotOwn);
    // The expected text continues right after the path, which is why it begins with a space or a
    // colon.
    EXPECT_THAT(content.error().Message(), HasSubstr(path + c.text));
  }
  EXPECT_TRUE(Is(OsFileSystem().ReadOwnFile("/nonexistent-belmoric-file").error(), ErrNotExist));
}

TEST(CheckOwnDirectoryTest, RefusesADirectoryOthersCanChange) {
  struct Link {
    std::string at;
    // Stored as the text of the link, so a relative target counts from the link's own directory:
    // "../data" in shared/link leads to `data` beside `shared`.
    std::string target;
    uid_t owner = ::geteuid();
  };
  struct Case {
    std::string name;
    // The directories made below the top, outermost first, with their modes and owners.
    std::vector<std::tuple<std::string, mode_t, uid_t>> dirs;
    std::vector<Link> links;
    // Checked below the top.
    std::string path;
    // The refusal, empty for a directory that passes.
    std::string refusal;
  };
  const uid_t self = ::geteuid();
  const uid_t other = OtherUserId();
  // The sticky bit excuses only a directory above the one checked. With mode 01777 `data` itself
  // is refused, because others could add entries to it, whereas `shared` with the same mode may
  // stand above a closed `data`, whose entry they cannot rename or remove.
  const std::vector<Case> cases = {
      {"closed", {{"data", 0750, self}}, {}, "data", ""},
      {"open to others",
       {{"data", 0757, self}},
       {},
       "data",
       "data can be written by users other than its owner (mode 0757)"},
      {"sticky but open", {{"data", 01777, self}}, {}, "data", "(mode 1777)"},
      {"open to its group", {{"data", 0770, self}}, {}, "data", "(mode 0770)"},
      {"below a directory others can write",
       {{"shared", 0777, self}, {"shared/data", 0700, self}},
       {},
       "shared/data",
       "shared can be written by users other than its owner (mode 0777)"},
      {"below a sticky one",
       {{"shared", 01777, self}, {"shared/data", 0700, self}},
       {},
       "shared/data",
       ""},
      {"another user's",
       {{"shared", 01777, self}, {"shared/data", 0700, other}},
       {},
       "shared/data",
       fmt::format("data is owned by uid {}, not by the agent's user or root", other)},
      {"below another user's",
       {{"home", 0755, other}, {"home/data", 0700, self}},
       {},
       "home/data",
       fmt::format("home is owned by uid {}, not by the agent's user or root", other)},
      // A link is followed where only the agent's user or root can have put it.
      {"through a link beside it", {{"data", 0750, self}}, {{"link", "data"}}, "link", ""},
      {"through a link to a path with ..",
       {{"closed", 0755, self}, {"data", 0750, self}},
       {{"closed/link", "../data"}},
       "closed/link",
       ""},
      {"through a link to a directory others can write",
       {{"shared", 0777, self}},
       {{"link", "shared"}},
       "link",
       "shared can be written by users other than its owner (mode 0777)"},
      {"through a link in a directory others can write",
       {{"shared", 0777, self}, {"data", 0750, self}},
       {{"shared/link", "../data"}},
       "shared/link",
       "shared/link is a symbolic link in a directory that other users can change"},
      {"through a link in a sticky directory, the user's own",
       {{"shared", 01777, self}, {"data", 0750, self}},
       {{"shared/link", "../data"}},
       "shared/link",
       ""},
      {"through another user's link in a sticky directory",
       {{"shared", 01777, self}, {"data", 0750, self}},
       {{"shared/link", "../data", other}},
       "shared/link",
       fmt::format("shared/link is a symbolic link of uid {}, not of the agent's user or root",
                   other)},
      {"through a link to a link beside a directory others can write",
       {{"shared", 0777, self}, {"data", 0750, self}},
       {{"first", "shared/second"}, {"shared/second", "../data"}},
       "first",
       "shared/second is a symbolic link in a directory that other users can change"},
      {"a link in a loop", {}, {{"a", "b"}, {"b", "a"}}, "a", "too many levels of symbolic links"},
  };
  // In a directory whose every mode the test sets.
  ClosedTempDir top;
  // The directories above the tree are checked too, so one that others could change would make the
  // cases meant to pass fail for a reason of its own.
  if (!top.dir) GTEST_SKIP() << "no directory closed to other users to build in: " << top.why;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool other_owned = false;
    for (const auto& [name, mode, owner] : c.dirs)
      other_owned |= owner != self;
    for (const Link& link : c.links)
      other_owned |= link.owner != self;
    // Only root may hand entries to another user; the rest of the table still runs.
    if (other_owned && self != 0) continue;
    TempDir tree(top.dir->path());
    // The outermost comes first because mkdir makes a single level: `shared` has to exist before
    // `shared/data`.
    for (const auto& [name, mode, owner] : c.dirs) {
      const std::string dir = tree.File(name);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // Sets the mode whole, sticky bit included, whatever the umask is.
      ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
      if (owner != self) {
        ASSERT_EQ(::chown(dir.c_str(), owner, owner), 0);
      }
    }
    // Links come after the directories that hold them. A target need not exist yet, which lets the
    // loop be built: `a` points to `b` before `b` is there.
    for (const Link& link : c.links) {
      const std::string at = tree.File(link.at);
      ASSERT_EQ(::symlink(link.target.c_str(), at.c_str()), 0);
      if (link.owner != self) {
        // Changes the link itself. Plain chown would follow it and give away the target, leaving
        // the link with its old owner.
        ASSERT_EQ(::lchown(at.c_str(), link.owner, link.owner), 0);
      }
    }
    ASSERT_TRUE(tree.path().is_absolute());
    auto checked = CheckOwnDirectory(tree.File(c.path));
    EXPECT_EQ(checked.has_value(), c.refusal.empty()) << (checked ? "" : checked.error().Message());
    if (!checked) {
      EXPECT_THAT(checked.error().Message(), HasSubstr(c.refusal));
      // A loop is reported as a failed lookup, with the system's text for it, so ErrNotOwnFile is
      // not required there.
      if (c.name != "a link in a loop") {
        EXPECT_TRUE(Is(checked.error(), ErrNotOwnFile));
      }
    }
  }
  auto missing = CheckOwnDirectory("/nonexistent-belmoric-dir");
  ASSERT_FALSE(missing);
  // A directory that is absent keeps that identity, so a caller can tell it from one that was
  // refused.
  EXPECT_TRUE(Is(missing.error(), ErrNotExist));
}

}  // namespace
}  // namespace belmoric::base
