/*
 * Checks the path functions against tables of inputs and expected texts, with no file system
 * involved. Each loop prints the failing case's path or paths, since one assertion serves a whole
 * table. The cases lean on the edges: empty paths, the root, repeated slashes, and ".." with
 * nothing left to remove.
 */
#include "internal/base/file_path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace belmoric::base {
namespace {

// The longest case shows the floor moving. In "abc/def/../../../ghi/jkl/../../../mno" the third
// ".." finds nothing to remove and stays; "ghi" and "jkl" are then added and removed, and the next
// ".." stays too, which gives "../../mno". Names such as "..a" and "..." merely contain dots and
// are kept.
TEST(FilePathTest, Clean) {
  const struct {
    const char* path;
    const char* clean;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"./abc", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def/.", "/abc/def"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"../../abc/../..", "../../.."},
      {"abc/../../././../def", "../../def"},
      {"..a/.b./...", "..a/.b./..."},
      {"a/b/c/../../../..", ".."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathClean(c.path), c.clean) << c.path;
}

TEST(FilePathTest, Join) {
  EXPECT_EQ(PathJoin("a", "b", "c"), "a/b/c");
  EXPECT_EQ(PathJoin("", ""), "");
  EXPECT_EQ(PathJoin("", "a"), "a");
  EXPECT_EQ(PathJoin("a", "", "b"), "a/b");
  EXPECT_EQ(PathJoin("/", "a"), "/a");
  // The parts are joined before they are cleaned, so the ".." of the second part removes "lib"
  // from the first.
  EXPECT_EQ(PathJoin("/usr/lib/", "../etc", "./x/"), "/usr/etc/x");
  // An absolute later part does not restart the path: "a//b" is cleaned to "a/b".
  EXPECT_EQ(PathJoin("a", std::string("/b")), "a/b");
  EXPECT_EQ(PathJoin(std::vector<std::string>{"plugins", "database", "1.2.0"}),
            "plugins/database/1.2.0");
  EXPECT_EQ(PathJoin(std::vector<std::string>{}), "");
}

TEST(FilePathTest, BaseDirExtIsAbs) {
  const struct {
    const char* path;
    const char* base;
    const char* dir;
    const char* ext;
  } cases[] = {
      {"", ".", ".", ""},
      {"/", "/", "/", ""},
      {"////", "/", "/", ""},
      {"a", "a", ".", ""},
      {"/a", "a", "/", ""},
      {"a/b/", "b", "a/b", ""},
      {"/usr/lib/agent.log", "agent.log", "/usr/lib", ".log"},
      {"x/pkg.tar.gz", "pkg.tar.gz", "x", ".gz"},
      {"a.d/b", "b", "a.d", ""},
      {".hidden", ".hidden", ".", ".hidden"},
      {"a//b//c.", "c.", "a/b", "."},
      {"../x", "x", "..", ""},
  };
  // Base and directory treat a trailing slash differently: "a/b/" has the base "b" but the
  // directory "a/b", as only the base drops the slash first. A dot in a directory name gives no
  // extension, while ".hidden" is all extension.
  for (const auto& c : cases) {
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
    EXPECT_EQ(PathDir(c.path), c.dir) << c.path;
    EXPECT_EQ(PathExt(c.path), c.ext) << c.path;
  }
  EXPECT_TRUE(PathIsAbs("/a"));
  EXPECT_FALSE(PathIsAbs("a/b"));
  EXPECT_FALSE(PathIsAbs(""));
}

// From "a/b/c" to "a/c/d" only "a" is shared; "b/c" is left to climb out of, hence "../.."
// followed by "c/d". The cases with "." elements are there because both paths are cleaned before
// they are compared.
TEST(FilePathTest, Rel) {
  const struct {
    const char* base;
    const char* target;
    const char* rel;
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d", "a/b/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"a", "..", "../.."},
      {"..", "..", "."},
      {"/a/b", "/a/b", "."},
      {"/a/b/c", "/a/b", ".."},
      {"/", "/a/b", "a/b"},
      {"/a", "/", ".."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/../../a/b", "/a/b", "."},
  };
  for (const auto& c : cases) {
    auto rel = PathRel(c.base, c.target);
    // The check must end the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(rel.has_value()) << c.base << " -> " << c.target;
    EXPECT_EQ(*rel, c.rel) << c.base << " -> " << c.target;
  }

  // The first four pairs mix an absolute and a relative path. In the others the base still has a
  // ".." after the shared elements: "../.." and ".." share one, and the name of the directory
  // below the second is unknown.
  const struct {
    const char* base;
    const char* target;
  } refused[] = {{"/", "."},  {"/", "a"},    {".", "/"},     {"a/b", "/a/b"},
                 {"..", "a"}, {"../a", "b"}, {"../..", ".."}};
  for (const auto& c : refused) {
    auto rel = PathRel(c.base, c.target);
    ASSERT_FALSE(rel.has_value()) << c.base << " -> " << c.target;
    EXPECT_EQ(rel.error().Message(),
              std::string("Rel: can't make ") + c.target + " relative to " + c.base);
  }
}

}  // namespace
}  // namespace belmoric::base
