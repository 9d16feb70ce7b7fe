#include "internal/base/atomic_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/error.h"

namespace belmoric::base {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class AtomicFileTest : public ::testing::Test {
 protected:
  AtomicFileTest() {
    std::string pattern = (fs::temp_directory_path() / "belmoric-atomic-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~AtomicFileTest() override {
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
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_))
      names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  const ReplaceMessages messages_{"write failed", "rename failed"};
  fs::path dir_;
};

TEST_F(AtomicFileTest, NewFileHasExactlyTheGivenBitsWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{0077}, mode_t{0777}}) {
    const mode_t previous = ::umask(mask);
    const std::string path = File("secret-" + std::to_string(mask));
    auto written = WriteNewFile(path, "key", 0640);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error().Message();
    EXPECT_EQ(Mode(path), 0640u) << "umask " << mask;
    EXPECT_EQ(Read(path), "key");
  }
}

TEST_F(AtomicFileTest, NewFileNeverWritesThroughWhatIsAtTheName) {
  fs::create_symlink(File("elsewhere"), File("link"));
  auto written = WriteNewFile(File("link"), "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "open " + File("link") + ": file exists");
  EXPECT_FALSE(fs::exists(File("elsewhere")));
}

TEST_F(AtomicFileTest, ReplaceRemovesALinkPlantedAtTheTemporaryName) {
  { std::ofstream(File("victim")) << "precious"; }
  fs::create_symlink(File("victim"), File("target.tmp"));
  auto replaced = ReplaceFile(File("target"), File("target.tmp"), "new", 0644, messages_);
  ASSERT_TRUE(replaced) << replaced.error().Message();
  EXPECT_EQ(Read(File("target")), "new");
  EXPECT_EQ(Mode(File("target")), 0644u);
  EXPECT_EQ(Read(File("victim")), "precious");
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target", "victim"));
}

TEST_F(AtomicFileTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  fs::create_directories(File("target/inside"));
  auto rename_failed = ReplaceFile(File("target"), File("target.tmp"), "text", 0644, messages_);
  ASSERT_FALSE(rename_failed);
  EXPECT_THAT(rename_failed.error().Message(),
              StartsWith("rename failed: rename " + File("target.tmp") + " " + File("target")));
  EXPECT_THAT(Entries(), ::testing::ElementsAre("target"));

  auto write_failed =
      ReplaceFile(File("missing/file"), File("missing/file.tmp"), "text", 0644, messages_);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().Message(),
            "write failed: open " + File("missing/file.tmp") + ": no such file or directory");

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
  EXPECT_FALSE(staged->Commit()) << "once only";
}

}  // namespace
}  // namespace belmoric::base
