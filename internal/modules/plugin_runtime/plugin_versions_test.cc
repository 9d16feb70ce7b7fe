/*
 * Checks which installed version gets resolved from an explicit request, the active pointer and
 * the installs themselves. Each test fills a scratch store, starts the runtime and asks its
 * resolver directly, comparing the version or the whole error text. Pointers rewritten after the
 * start have to show in the next call, with no restart between them.
 */
#include "internal/modules/plugin_runtime/plugin_versions.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/modules/plugin_runtime/testing/runtime_fixture.h"

namespace belmoric::plugin_runtime {
namespace {

using testing::WellBehaved;

class PluginVersionsTest : public testing::RuntimeTest {};

TEST_F(PluginVersionsTest, NamesVersionsAndPointersNeverLeaveThePluginStore) {
  store_.Install("demo", "1.0.0", WellBehaved("demo"));
  store_.WritePointer("demo", "active.version", "../../demo/1.0.0");
  StartRuntime();
  // The last name needs its explicit length: five characters, a NUL and "x" make 7. Read as a
  // plain C string it would end at the NUL and ask for the installed 1.0.0.
  const struct {
    std::string name;
    std::string version;
    std::string error;
  } cases[] = {
      {"..", "1.0.0", "no plugin versions found for .."},
      {"/", "1.0.0", "no plugin versions found for /"},
      {"demo", "..", "version .. not found for plugin demo"},
      {"demo", ".", "version . not found for plugin demo"},
      {"demo", "../demo/1.0.0", "version ../demo/1.0.0 not found for plugin demo"},
      {"demo", std::string("1.0.0\0x", 7),
       "version " + std::string("1.0.0\0x", 7) + " not found for plugin demo"},
  };
  for (const auto& c : cases) {
    auto resolved = Internals().versions().resolvePluginVersion(c.name, c.version);
    ASSERT_FALSE(resolved) << c.name << " " << c.version;
    EXPECT_EQ(resolved.error().Message(), c.error);
  }
  // An active pointer that leads elsewhere is ignored like a broken one.
  auto active = Internals().versions().resolvePluginVersion("demo", "");
  ASSERT_TRUE(active) << active.error().Message();
  EXPECT_EQ(active->Version, "1.0.0");
  EXPECT_EQ(active->Dir, scratch_.path().string() + "/demo/1.0.0");
}

TEST_F(PluginVersionsTest, VersionResolution) {
  store_.Install("demo", "1.2.0", WellBehaved("demo"));
  // Compared as text, 1.10.0 would sort below 1.2.0; it has to win because 10 is greater than 2.
  store_.Install("demo", "1.10.0", WellBehaved("demo"));
  // The highest number, but incomplete, so it would win if completeness were not looked at.
  store_.Install("demo", "2.0.0", WellBehaved("demo"), /*complete=*/false);
  StartRuntime();
  auto newest = Internals().versions().resolvePluginVersion("demo", "");
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->Version, "1.10.0");

  store_.WritePointer("demo", "active.version", "2.0.0");
  auto past_incomplete = Internals().versions().resolvePluginVersion("demo", "");
  ASSERT_TRUE(past_incomplete);
  EXPECT_EQ(past_incomplete->Version, "1.10.0");

  store_.WritePointer("demo", "active.version", "1.2.0");
  auto active = Internals().versions().resolvePluginVersion("demo", "");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->Version, "1.2.0");

  // Unlike an unusable pointer, an explicit request does not fall back to another version.
  auto missing = Internals().versions().resolvePluginVersion("demo", "3.0.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "version 3.0.0 not found for plugin demo");
}

}  // namespace
}  // namespace belmoric::plugin_runtime
