#include "internal/base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/os_error.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::base {
namespace {

// What the agent takes for a file of its own, and what it refuses, whatever else could have put
// at the name.
TEST(ReadOwnFileTest, TakesOnlyARegularFileOfItsOwnThatNoOneElseCanWrite) {
  testing::TempDir dir;
  dir.Write("own", "kept", 0600);
  dir.Write("readable", "kept", 0644);
  dir.Write("group-writable", "kept", 0620);
  dir.Write("others-writable", "kept", 0602);
  std::filesystem::create_symlink(dir.File("own"), dir.File("link"));
  std::filesystem::create_directory(dir.File("directory"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    dir.Write("foreign", "kept", 0600);
    ASSERT_EQ(::chown(dir.File("foreign").c_str(), 65534, 65534), 0);
  }

  struct Case {
    std::string name;
    std::string refusal;  // empty: read
  };
  std::vector<Case> cases = {
      {"own", ""},
      {"readable", ""},
      {"group-writable", "group-writable is writable by others (mode 0620)"},
      {"others-writable", "others-writable is writable by others (mode 0602)"},
      {"link", "link is a symbolic link"},
      {"directory", "directory is not a regular file"},
      {"fifo", "fifo is not a regular file"},
  };
  // Only root can give a file away.
  if (root) cases.push_back({"foreign", "foreign is owned by uid 65534"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ReadOwnFile(dir.File(c.name));
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, "kept");
    } else {
      ASSERT_FALSE(read);
      EXPECT_NE(read.error().Message().find(c.refusal), std::string::npos)
          << read.error().Message();
    }
  }
  auto missing = ReadOwnFile(dir.File("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotExist)) << missing.error().Message();
}

}  // namespace
}  // namespace belmoric::base
