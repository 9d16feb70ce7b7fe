/*
 * Runs the version store against real files in a temporary directory and checks both what it
 * returns and what it leaves on disk. Tests lay out a plugin directory with the fixture's helpers
 * or direct filesystem calls, call the store, then inspect the tree. Many error texts are compared
 * in full, including the system's cause, so changed wording in the store or in the file helpers
 * under it fails here. The symbolic link tests also check that the files behind the links keep
 * their content.
 */
#include "internal/shared/version_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/os_error.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"

namespace belmoric::shared {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using testing::ReadFile;
using testing::WriteFile;

// googletest builds a new fixture object for each test, so no files carry over between tests. The
// plugin directory does not exist until a helper or the test itself creates it.
class VersionStoreTest : public ::testing::Test {
 protected:
  std::string PluginDir() const { return (tmp_ / "plugin").string(); }
  fs::path At(std::string_view name) const { return tmp_ / "plugin" / name; }

  // The payload file makes the directory non-empty, so removing it takes a recursive delete. A
  // failed ASSERT_TRUE in here leaves this helper only; the calling test runs on.
  void Version(std::string_view name, bool complete) {
    fs::create_directories(At(name));
    WriteFile(At(name) / "binary", "x");
    if (complete) {
      ASSERT_TRUE(WriteInstallComplete(At(name).string()));
    }
  }
  // Writes the content directly instead of through WriteVersionPointer, so tests can plant blank
  // or padded text.
  void Pointer(std::string_view pointer, std::string_view content) {
    // Joining an empty name gives the plugin directory itself.
    fs::create_directories(At(""));
    WriteFile(At(pointer), content);
  }
  std::vector<std::string> Remaining() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(At(""))) {
      // is_directory follows links, so links are excluded separately; pointer files drop out
      // because they are not directories.
      if (entry.is_directory() && !entry.is_symlink()) names.push_back(entry.path().filename());
    }
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
};

TEST_F(VersionStoreTest, ReadPointer) {
  struct Case {
    const char* content;
    // No value means the content must be reported as empty.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"1.4.0", "1.4.0"},    {"  1.4.0 \n", "1.4.0"}, {"\t2.0\r\n", "2.0"},
      {"   ", std::nullopt}, {"", std::nullopt},      {"\n\n", std::nullopt},
  };
  for (const Case& c : cases) {
    Pointer(kActiveVersionFile, c.content);
    auto got = ReadVersionPointer(PluginDir(), kActiveVersionFile);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << "content " << c.content;
      EXPECT_EQ(got.error().Message(), "active.version is empty");
    }
  }
  // Only active.version has been written so far. The cause must still be recognizable as
  // ErrNotExist beneath the added "read previous.version" prefix.
  auto missing = ReadVersionPointer(PluginDir(), kPreviousVersionFile);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "read previous.version: open " +
                                           At("previous.version").string() +
                                           ": no such file or directory");
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));

  // The length is given because the literal holds a NUL: 14 characters of name, the NUL and "x"
  // make 16. Without it the string would end at the NUL and name the existing active.version.
  auto with_nul = ReadVersionPointer(PluginDir(), std::string("active.version\0x", 16));
  ASSERT_FALSE(with_nul);
  EXPECT_NE(with_nul.error().Message().find("invalid argument"), std::string::npos);
}

TEST_F(VersionStoreTest, WritePointerReplacesAtomically) {
  // The old content is one byte longer than the new, so an overwrite that did not truncate would
  // leave a newline behind.
  Pointer(kActiveVersionFile, "1.0\n");
  ASSERT_TRUE(WriteVersionPointer(PluginDir(), kActiveVersionFile, "2.0"));
  EXPECT_EQ(ReadFile(At("active.version")), "2.0");
  EXPECT_FALSE(fs::exists(At("active.version.tmp")));
  // Only the owner's write bit is checked here; WritesNeverFollowPlantedLinks compares the full
  // mode.
  EXPECT_EQ(fs::status(At("active.version")).permissions() & fs::perms::owner_write,
            fs::perms::owner_write);
}

TEST_F(VersionStoreTest, WritePointerFailures) {
  // The directory is absent, so the failure comes from opening the temporary file, before any
  // rename.
  auto no_dir = WriteVersionPointer((tmp_ / "missing").string(), kActiveVersionFile, "1.0");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "write temp active.version: open " +
                                          (tmp_ / "missing" / "active.version.tmp").string() +
                                          ": no such file or directory");

  // A directory where the pointer should be cannot be renamed over.
  fs::create_directories(At("active.version") / "inside");
  auto blocked = WriteVersionPointer(PluginDir(), kActiveVersionFile, "1.0");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(), "rename active.version: rename " +
                                           At("active.version.tmp").string() + " " +
                                           At("active.version").string() + ": is a directory");
  // The temporary file had been written when the rename failed, so its absence shows that the
  // failed write cleans up after itself. The child directory shows that the obstacle was left
  // alone.
  EXPECT_FALSE(fs::exists(At("active.version.tmp")));
  EXPECT_TRUE(fs::exists(At("active.version") / "inside"));
}

// A link planted at the temporary name (or at the marker itself) must not make the store write
// into the file it points at; each file ends up a plain file of mode 0644 whatever the umask.
TEST_F(VersionStoreTest, WritesNeverFollowPlantedLinks) {
  fs::create_directories(At("1.0"));
  WriteFile(tmp_ / "victim", "precious");
  fs::create_symlink(tmp_ / "victim", At("active.version.tmp"));
  fs::create_symlink(tmp_ / "victim", At("1.0") / "install.complete.tmp");
  // Under this umask a file created with 0644 would end up as 0600, so the mode checks below pass
  // only if the store sets the mode regardless of it. The umask belongs to the whole process and
  // is put back before the first ASSERT_TRUE, which could leave the test early.
  const mode_t previous = ::umask(0077);
  auto pointer = WriteVersionPointer(PluginDir(), kActiveVersionFile, "1.0");
  auto marker = WriteInstallComplete(At("1.0").string());
  ::umask(previous);
  ASSERT_TRUE(pointer) << pointer.error().Message();
  ASSERT_TRUE(marker) << marker.error().Message();
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "precious");
  EXPECT_EQ(ReadFile(At("active.version")), "1.0");
  for (const fs::path& written : {At("active.version"), At("1.0") / "install.complete"}) {
    // symlink_status looks at the entry itself; a plain status call would follow a link and report
    // the victim as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(written))) << written;
    EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::group_read | fs::perms::others_read)
        << written;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("active.version.tmp"))));
  EXPECT_FALSE(fs::exists(fs::symlink_status(At("1.0") / "install.complete.tmp")));

  // A link planted at the marker's own name is replaced, not written through.
  fs::remove(At("1.0") / "install.complete");
  fs::create_symlink(tmp_ / "victim", At("1.0") / "install.complete");
  ASSERT_TRUE(WriteInstallComplete(At("1.0").string()));
  EXPECT_EQ(ReadFile(tmp_ / "victim"), "precious");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(At("1.0") / "install.complete")));
}

// Takes the source through four states in turn: missing, blank, valid and unreadable. The target
// must not exist until the valid one, which is why its absence is checked first.
TEST_F(VersionStoreTest, CopyPointer) {
  fs::create_directories(At(""));
  PointerCopy nothing = CopyVersionPointer(PluginDir(), kActiveVersionFile, kPreviousVersionFile);
  EXPECT_FALSE(nothing.copied);
  EXPECT_TRUE(nothing.result);
  EXPECT_FALSE(fs::exists(At("previous.version")));

  Pointer(kActiveVersionFile, " \n");
  PointerCopy empty = CopyVersionPointer(PluginDir(), kActiveVersionFile, kPreviousVersionFile);
  EXPECT_FALSE(empty.copied);
  ASSERT_FALSE(empty.result);
  EXPECT_EQ(empty.result.error().Message(), "active.version is empty");

  Pointer(kActiveVersionFile, "3.1\n");
  PointerCopy copied = CopyVersionPointer(PluginDir(), kActiveVersionFile, kPreviousVersionFile);
  EXPECT_TRUE(copied.copied);
  EXPECT_TRUE(copied.result);
  EXPECT_EQ(ReadFile(At("previous.version")), "3.1");

  // A directory in the pointer's place fails to read but can be stat'ed, so it must count as an
  // unreadable source and not as a missing one. The file is removed first because it occupies the
  // name.
  fs::remove(At("active.version"));
  fs::create_directory(At("active.version"));
  PointerCopy unreadable =
      CopyVersionPointer(PluginDir(), kActiveVersionFile, kPreviousVersionFile);
  EXPECT_FALSE(unreadable.copied);
  ASSERT_FALSE(unreadable.result);
  EXPECT_EQ(unreadable.result.error().Message(),
            "read active.version: read " + At("active.version").string() + ": is a directory");
}

TEST_F(VersionStoreTest, CompletionMarker) {
  fs::create_directories(At("1.0"));
  EXPECT_FALSE(HasInstallComplete(At("1.0").string()));
  ASSERT_TRUE(WriteInstallComplete(At("1.0").string()));
  EXPECT_TRUE(HasInstallComplete(At("1.0").string()));
  EXPECT_EQ(fs::file_size(At("1.0") / "install.complete"), 0u);
  // The 2.0 directory was never created: asking about its marker is simply false, while writing
  // the marker fails instead of creating the directory.
  EXPECT_FALSE(HasInstallComplete(At("2.0").string()));
  auto failed = WriteInstallComplete(At("2.0").string());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), base::ErrNotExist));
}

TEST_F(VersionStoreTest, ScanListsCompleteVersionDirectoriesNewestFirst) {
  // Five entries must be left out: 2.9 has no marker, 7 has a single segment, v1.0 has a letter,
  // 3.0 is a file and 9.0 is a link. If the link were followed, 9.0 would come first.
  Version("1.0", true);
  Version("2.10", true);
  Version("2.9", false);
  Version("7", true);
  Version("7.0", true);
  Version("v1.0", true);
  Version("1.02.0", true);
  WriteFile(At("3.0"), "a file, not a directory");
  fs::create_directory_symlink(At("2.10"), At("9.0"));

  auto versions = ScanPluginVersions(PluginDir());
  ASSERT_TRUE(versions) << versions.error().Message();
  std::vector<std::string> names;
  for (const auto& v : *versions) {
    names.push_back(v.Version);
    EXPECT_EQ(v.Dir, At(v.Version).string());
  }
  // 2.10 ranks by the number 10, and 1.02.0 precedes 1.0 because its second segment is 2 against
  // 0.
  EXPECT_EQ(names, (std::vector<std::string>{"7.0", "2.10", "1.02.0", "1.0"}));

  // Recovery on the same tree must agree with the head of the scan.
  auto recovered = RecoverActiveVersion(PluginDir());
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, "7.0");
}

TEST_F(VersionStoreTest, MissingOrBrokenPluginDirectory) {
  const std::string missing = (tmp_ / "missing").string();
  auto scanned = ScanPluginVersions(missing);
  ASSERT_TRUE(scanned);
  EXPECT_TRUE(scanned->empty());

  // Recovering and pruning share this cause and prefix, whereas scanning the same missing path
  // succeeded with an empty list.
  const std::string not_found = "open " + missing + ": no such file or directory";
  auto recovered = RecoverActiveVersion(missing);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().Message(), "read plugin dir: " + not_found);
  auto pruned = PruneOldVersions(missing, 3);
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().Message(), "read plugin dir: " + not_found);

  // A file in the directory's place is a different error from absence, so even the scan must
  // report it.
  WriteFile(tmp_ / "file", "");
  auto not_dir = ScanPluginVersions((tmp_ / "file").string());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().Message(),
            "scan plugin dir: open " + (tmp_ / "file").string() + ": not a directory");
}

TEST_F(VersionStoreTest, RecoverIgnoresIncompleteVersions) {
  // Each directory fails one condition: 3.0 has a proper name but no marker, and 7 has the marker
  // but only one segment.
  Version("3.0", false);
  Version("7", true);
  auto recovered = RecoverActiveVersion(PluginDir());
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error().Message(), "no complete version directories found in " + PluginDir());
  EXPECT_TRUE(ScanPluginVersions(PluginDir())->empty());
}

TEST_F(VersionStoreTest, Prune) {
  struct Case {
    const char* what;
    int keep;
    std::vector<std::pair<std::string, bool>> versions;  // name, complete
    std::string active;
    std::string previous;
    int want_removed;
    std::vector<std::string> want_left;
  };
  // With keep 0, 5.0 and 4.0 exceed the limit and 3.0 is incomplete, so three go; 2.0 stays as
  // active once its padding is trimmed, and 1.0 stays although incomplete because previous names
  // it. In the last case 100000000000000000000 has one digit more than its rival and is newer,
  // while byte order would have kept the one starting with 9.
  const Case cases[] = {
      {"worked example",
       3,
       {{"5.0", true}, {"4.0", true}, {"3.0", false}, {"2.0", true}, {"1.0", true}},
       "2.0",
       "",
       2,
       {"2.0", "4.0", "5.0"}},
      {"keep none but the protected",
       0,
       {{"5.0", true}, {"4.0", true}, {"3.0", false}, {"2.0", true}, {"1.0", false}},
       " 2.0\n",
       "1.0",
       3,
       {"1.0", "2.0"}},
      {"nothing to remove", 5, {{"1.0", true}, {"1.1", true}}, "", "", 0, {"1.0", "1.1"}},
      {"pointers name missing versions",
       1,
       {{"1.0", true}, {"1.1", true}, {"0.9", false}},
       "8.0",
       "9.0",
       2,
       {"1.1"}},
      {"segments beyond 64 bits order numerically",
       1,
       {{"99999999999999999999.0", true}, {"100000000000000000000.0", true}},
       "",
       "",
       1,
       {"100000000000000000000.0"}},
  };
  for (const Case& c : cases) {
    // Starting from an empty tree keeps the directories and pointers of one case out of the next.
    fs::remove_all(At(""));
    for (const auto& [name, complete] : c.versions)
      Version(name, complete);
    // Neither name is a version name, so both must survive every case although they have no
    // marker. They are added to the expected list below.
    fs::create_directories(At("7"));
    fs::create_directories(At("notes"));
    // An empty text in the table means that no pointer file is created, not that a blank one is.
    if (!c.active.empty()) Pointer(kActiveVersionFile, c.active);
    if (!c.previous.empty()) Pointer(kPreviousVersionFile, c.previous);

    auto removed = PruneOldVersions(PluginDir(), c.keep);
    ASSERT_TRUE(removed) << c.what;
    EXPECT_EQ(*removed, c.want_removed) << c.what;
    std::vector<std::string> left = c.want_left;
    left.push_back("7");
    left.push_back("notes");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(Remaining(), left) << c.what;
  }
}

TEST_F(VersionStoreTest, PruneNeverFollowsSymbolicLinks) {
  fs::create_directories(tmp_ / "elsewhere" / "1.0");
  WriteFile(tmp_ / "elsewhere" / "1.0" / "precious", "keep");
  Version("2.0", true);
  Version("1.5", false);
  // A link named like a version is no version directory, and a link inside a removed version
  // directory is removed itself, not its target.
  fs::create_directory_symlink(tmp_ / "elsewhere" / "1.0", At("1.0"));
  fs::create_directory_symlink(tmp_ / "elsewhere", At("1.5") / "link");

  // 2.0 takes the single place and the incomplete 1.5 is removed. Had the link 1.0 been treated as
  // a directory, it would have counted as incomplete and made the result 2.
  auto removed = PruneOldVersions(PluginDir(), 1);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(fs::exists(At("1.5")));
  EXPECT_TRUE(fs::is_symlink(At("1.0")));
  EXPECT_EQ(ReadFile(tmp_ / "elsewhere" / "1.0" / "precious"), "keep");
}

}  // namespace
}  // namespace belmoric::shared
