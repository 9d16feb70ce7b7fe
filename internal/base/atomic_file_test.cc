/*
 * Tests the writing and replacing of files in a real temporary directory, partly through
 * RecordingFileSystem, which notes the steps taken and can be told to fail or crash at a named
 * one. The fixture gives each test a directory of its own. Several tests end by listing it, so
 * that a temporary file left behind shows up as an extra entry.
 */
#include "internal/base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/error.h"
#include "internal/base/testing/recording_file_system.h"

namespace belmoric::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    std::string pattern = (fs::temp_directory_path() / "belmoric-atomic-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so the pattern has to be writable and holds the
    // directory's name afterwards.
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~AtomicFileTest() override {
    // The overload with an error code does not throw for a failed removal; an exception leaving a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string File(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // lstat describes a link itself, so a link at the name does not pass for the file behind it. The
  // mask drops the file type and keeps the permission and special bits: 0100640 gives 0640. A
  // missing file gives 0.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    // A directory is listed in no particular order, and the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Two different texts, so that a message shows whether the writing or the rename failed.
  const ReplaceMessages messages_{"write failed", "rename failed"};
  fs::path dir_;
};

TEST_F(AtomicFileTest, NewFileHasExactlyTheGivenBitsWhateverTheUmask) {
  // Left to the mask, 0640 would become 0600 under 0077 and 0 under 0777.
  for (const mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}}) {
    const mode_t previous = ::umask(mask);
    // The mask, printed in decimal as 0, 63 or 511, keeps the names apart, since WriteNewFile
    // refuses a name that is taken.
    const std::string path = File("secret-" + std::to_string(mask));
    // The mask belongs to the whole process, so it is put back before an assertion can leave the
    // test.
    auto written = WriteNewFile(path, "key", 0640);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(Mode(path), 0640u) << "umask " << mask;
    EXPECT_EQ(Read(path), "key");
  }
}

TEST_F(AtomicFileTest, NewFileNeverWritesThroughWhatIsAtTheName) {
  // The link points at nothing. A creation that followed it would bring "elsewhere" into being,
  // which the last check rules out.
  fs::create_symlink(File("elsewhere"), File("link"));
  auto written = WriteNewFile(File("link"), "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "open " + File("link") + ": file exists");
  EXPECT_FALSE(fs::exists(File("elsewhere")));
}

TEST_F(AtomicFileTest, ReplaceRemovesALinkPlantedAtTheTemporaryName) {
  { std::ofstream(File("victim")) << "precious"; }
  // Writing through the link would overwrite "victim", so its unchanged text shows that only the
  // link was removed.
  fs::create_symlink(File("victim"), File("target.tmp"));
  auto replaced = ReplaceFile(File("target"), File("target.tmp"), "new", 0644, messages_);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(Read(File("target")), "new");
  EXPECT_EQ(Mode(File("target")), 0644u);
  EXPECT_EQ(Read(File("victim")), "precious");
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target", "victim"));
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  // A directory that is not empty cannot be replaced by a file, so the rename fails after the text
  // was written in full.
  fs::create_directories(File("target/inside"));
  auto rename_failed = ReplaceFile(File("target"), File("target.tmp"), "text", 0644, messages_);
  ASSERT_FALSE(rename_failed);
  EXPECT_THAT(rename_failed.error().Message(),
              StartsWith("rename failed: rename " + File("target.tmp") + " " + File("target")));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target"));

  // The parent directory is missing, so this one fails at the creation of the temporary file,
  // before anything is written.
  auto write_failed =
      ReplaceFile(File("missing/file"), File("missing/file.tmp"), "text", 0644, messages_);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().Message(),
            "write failed: open " + File("missing/file.tmp") + ": no such file or directory");

  // Passed on as a C string, this path would end at the NUL byte and name the file "a"; the
  // listing below shows that no such file appeared.
  const std::string with_nul = File("a") + std::string(1, '\0') + "b";
  auto refused = ReplaceFile(with_nul, with_nul + ".tmp", "text", 0644, messages_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("invalid argument"));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target"));
}

TEST_F(AtomicFileTest, AStagedReplacementTouchesTheTargetOnlyWhenCommitted) {
  { std::ofstream(File("target")) << "old"; }
  {
    auto staged =
        StagedReplacement::Stage(File("target"), File("target.tmp"), "new", 0644, messages_);
    ASSERT_TRUE(staged) << staged.error().Message();
    EXPECT_EQ(Read(File("target.tmp")), "new") << "on disk before the commit";
    EXPECT_EQ(Read(File("target")), "old");
    // Both objects are destroyed at the end of the block, and the one moved to has to remove the
    // temporary file.
    StagedReplacement moved = std::move(*staged);
  }
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target")) << "dropped, it leaves nothing";
  EXPECT_EQ(Read(File("target")), "old");

  auto staged =
      StagedReplacement::Stage(File("target"), File("target.tmp"), "new", 0600, messages_);
  ASSERT_TRUE(staged);
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(Read(File("target")), "new");
  EXPECT_EQ(Mode(File("target")), 0600u);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target"));
  // The first commit ended the replacement, so a second is refused.
  EXPECT_FALSE(staged->Commit()) << "once only";
}

// The flush of the file has to come before the rename, or the final name could point at text that
// is not on disk yet. The flush of the directory comes last, as it makes the rename itself last.
// The removal at the start clears a leftover at the temporary name.
TEST_F(AtomicFileTest, AReplacementTakesItsStepsInTheOrderThatSurvivesAPowerCut) {
  testing::RecordingFileSystem recording;
  ASSERT_TRUE(ReplaceFile(File("target"), File("target.tmp"), "new", 0644, messages_, recording));
  const std::string temporary = File("target.tmp");
  EXPECT_THAT(recording.Steps(),
              ::testing::ElementsAre(
                  "remove " + temporary, "create " + temporary, "write " + temporary,
                  "sync " + temporary, "close " + temporary,
                  "rename " + temporary + " " + File("target"), "sync-dir " + dir_.string()));
}

TEST_F(AtomicFileTest, EveryFaultLeavesTheOldContentAndNoTemporaryFile) {
  // Failures from the creation to the close carry the first message, and only the rename carries
  // the second. EXDEV is what the system reports for a rename across file systems.
  const struct {
    const char* step;
    int error;
    const char* message;
  } cases[] = {
      {"create", ENOSPC, "write failed: open "},   {"write", ENOSPC, "write failed: write "},
      {"sync", EIO, "write failed: sync "},        {"close", EIO, "write failed: close "},
      {"rename", EXDEV, "rename failed: rename "},
  };
  for (const auto& c : cases) {
    { std::ofstream(File("target"), std::ios::trunc) << "old"; }
    testing::RecordingFileSystem recording;
    recording.Fail(c.step, c.error);
    auto replaced =
        ReplaceFile(File("target"), File("target.tmp"), "new text", 0644, messages_, recording);
    ASSERT_FALSE(replaced) << c.step;
    EXPECT_THAT(replaced.error().Message(), StartsWith(c.message)) << c.step;
    EXPECT_EQ(Read(File("target")), "old") << c.step;
    EXPECT_THAT(Entries(), ::testing::ElementsAre("target")) << c.step;
  }
}

TEST_F(AtomicFileTest, AFailedFlushOfTheDirectoryIsTheCallersToReport) {
  testing::RecordingFileSystem recording;
  // Stays in force for the whole test, so ReplaceFile succeeds although its last step fails.
  recording.Fail("sync-dir", EIO);
  ASSERT_TRUE(ReplaceFile(File("target"), File("target.tmp"), "new", 0644, messages_, recording))
      << "the rename is done";
  EXPECT_EQ(Read(File("target")), "new");

  auto staged = StagedReplacement::Stage(File("target"), File("target.tmp"), "newer", 0644,
                                         messages_, recording);
  ASSERT_TRUE(staged);
  // Forgets the steps of the staging, so that the list below shows Rename alone.
  recording.ClearSteps();
  ASSERT_TRUE(staged->Rename());
  EXPECT_THAT(recording.Steps(),
              ::testing::ElementsAre("rename " + File("target.tmp") + " " + File("target")))
      << "no flush of the directory";
  EXPECT_EQ(Read(File("target")), "newer");
}

TEST_F(AtomicFileTest, ACrashAtAnyStepLeavesTheOldFileWholeAndTheNextReplacementClearsUp) {
  for (const char* step : {"create", "write", "sync", "close", "rename"}) {
    { std::ofstream(File("target"), std::ios::trunc) << "old"; }
    {
      testing::RecordingFileSystem crashing;
      crashing.CrashAt(step);
      auto staged =
          StagedReplacement::Begin(File("target"), File("target.tmp"), 0644, messages_, crashing);
      // A crash at "create" fails Begin, one at "write" fails Append, and one at "sync" or "close"
      // fails Finish. Only a crash at "rename" gets as far as Commit, which must then fail.
      if (staged && staged->Append("new text") && staged->Finish()) {
        ASSERT_FALSE(staged->Commit()) << step;
      }
    }
    EXPECT_EQ(Read(File("target")), "old") << step;
    // Runs on the real file system, as a restarted process would, and must succeed whatever the
    // crash left at the temporary name.
    ASSERT_TRUE(ReplaceFile(File("target"), File("target.tmp"), "next", 0644, messages_)) << step;
    EXPECT_EQ(Read(File("target")), "next") << step;
    EXPECT_THAT(Entries(), ::testing::ElementsAre("target")) << step;
  }
}

TEST_F(AtomicFileTest, AStreamedReplacementIsWholeOnlyOnceFinished) {
  { std::ofstream(File("target")) << "old"; }
  auto staged = StagedReplacement::Begin(File("target"), File("target.tmp"), 0640, messages_);
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_TRUE(staged->Append("first "));
  ASSERT_TRUE(staged->Append("second"));
  // Refused without ending the replacement, so Finish still works below. The late Append is
  // refused in the same way and leaves the staged text as it was.
  EXPECT_FALSE(staged->Commit()) << "not finished";
  ASSERT_TRUE(staged->Finish());
  EXPECT_FALSE(staged->Append("late")) << "finished";
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(Read(File("target")), "first second");
  EXPECT_EQ(Mode(File("target")), 0640u);
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target"));
}

}  // namespace
}  // namespace belmoric::base
