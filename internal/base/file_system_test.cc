#include "internal/base/file_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/own_file.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::base {
namespace {

using testing::ClosedTempDir;
using ::testing::HasSubstr;
using testing::TempDir;

// A directory that other users can write holds a link, planted at the name of a directory on the
// way to the agent's file, that leads into a directory of root's choosing: no operation acts on
// what is there, and each one says why. Where only the agent's user can have put the link, it is
// followed as any other.
TEST(OsFileSystemTest, NoOperationGoesThroughALinkOthersCanChange) {
  struct Op {
    std::string name;
    // Acts on "<dir>/f" (or on "<dir>" itself) for a `dir` reached through the link.
    std::function<Result<>(FileSystem&, const std::string& dir)> run;
    // What the operation leaves in the directory the link leads to, when it is followed.
    std::vector<std::string> followed;
  };
  const std::vector<Op> ops = {
      {"create",
       [](FileSystem& fs, const std::string& dir) -> Result<> {
         auto file = fs.CreateNew(dir + "/new", 0600);
         if (!file) return Fail(file.error());
         return (*file)->Close();
       },
       {"f", "new"}},
      {"read",
       [](FileSystem& fs, const std::string& dir) -> Result<> {
         auto text = fs.ReadOwnFile(dir + "/f");
         if (!text) return Fail(text.error());
         return {};
       },
       {"f"}},
      {"remove", [](FileSystem& fs, const std::string& dir) { return fs.Remove(dir + "/f"); }, {}},
      {"rename",
       [](FileSystem& fs, const std::string& dir) { return fs.Rename(dir + "/f", dir + "/g"); },
       {"g"}},
      {"make directories",
       [](FileSystem& fs, const std::string& dir) {
         return fs.MakeDirectories(dir + "/sub/deeper", 0750);
       },
       {"f", "sub"}},
      {"sync directory",
       [](FileSystem& fs, const std::string& dir) { return fs.SyncDirectory(dir); },
       {"f"}},
      {"sync file",
       [](FileSystem& fs, const std::string& dir) { return fs.SyncFile(dir + "/f"); },
       {"f"}},
      {"list",
       [](FileSystem& fs, const std::string& dir) -> Result<> {
         auto names = fs.ListDirectory(dir);
         if (!names) return Fail(names.error());
         return {};
       },
       {"f"}},
  };
  // Where no directory above can have been changed by others.
  ClosedTempDir closed;
  if (!closed.dir) GTEST_SKIP() << "no directory closed to other users to build in: " << closed.why;
  for (const Op& op : ops) {
    for (const bool open : {true, false}) {
      SCOPED_TRACE(op.name + (open ? " through a link others can change" : " through the user's"));
      TempDir top(closed.dir->path());
      const std::string shared = top.File("shared");
      ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
      ASSERT_EQ(::chmod(shared.c_str(), open ? 0777 : 0755), 0);
      top.Write("chosen/f", "root's", 0600);
      ASSERT_EQ(::symlink("../chosen", (shared + "/data").c_str()), 0);

      auto done = op.run(OsFileSystem(), shared + "/data");
      std::set<std::string> left;
      for (const auto& entry : std::filesystem::directory_iterator(top.File("chosen")))
        left.insert(entry.path().filename().string());
      if (!open) {
        EXPECT_TRUE(done) << done.error().Message();
        EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(op.followed));
        continue;
      }
      EXPECT_THAT(left, ::testing::ElementsAre("f"));
      EXPECT_EQ(top.Read("chosen/f"), "root's");
      if (done) {
        ADD_FAILURE() << "went through the link";
        continue;
      }
      EXPECT_TRUE(Is(done.error(), ErrNotOwnFile)) << done.error().Message();
      EXPECT_THAT(done.error().Message(),
                  HasSubstr(shared + "/data is a symbolic link in a directory that other users "
                                     "can change"));
    }
  }
}

}  // namespace
}  // namespace belmoric::base
