#include "internal/lifecyclepolicy/policy.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"

namespace belmoric::lifecyclepolicy {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A configuration store reduced to what the policy reads: keys and their typed values.
class FakeSettings {
 public:
  void Set(std::string key, nlohmann::json value) { values_[std::move(key)] = std::move(value); }
  SettingLookup Lookup() const {
    return [this](std::string_view key) -> std::optional<nlohmann::json> {
      auto it = values_.find(std::string(key));
      if (it == values_.end()) return std::nullopt;
      return it->second;
    };
  }

 private:
  std::map<std::string, nlohmann::json> values_;
};

TEST(LifecyclePolicy, DefaultsAreAFreshCopyOfTheBuiltInTable) {
  auto table = Defaults();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table.at("interactive-session"), (ClassPolicy{seconds(0), seconds(60)}));
  EXPECT_EQ(table.at("job"), (ClassPolicy{seconds(900), seconds(60)}));
  EXPECT_EQ(table.at("critical-job"), (ClassPolicy{hours(4), seconds(60)}));
  table.at("job").StopGrace = seconds(1);
  EXPECT_EQ(Defaults().at("job").StopGrace, seconds(60));
}

TEST(LifecyclePolicy, BuiltInPolicyWithoutOverrides) {
  const FakeSettings none;
  struct Case {
    std::string class_name;
    ClassPolicy want;
  };
  const Case cases[] = {
      {"interactive-session", {seconds(0), seconds(60)}},
      {"critical-job", {hours(4), seconds(60)}},
      {"job", {seconds(900), seconds(60)}},
      {"", {seconds(900), seconds(60)}},
      {"Job", {seconds(900), seconds(60)}},
      {"batch", {seconds(900), seconds(60)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(For(c.class_name, none.Lookup()), c.want) << "class " << c.class_name;
  }
}

TEST(LifecyclePolicy, UnknownClassReadsTheOverridesOfJob) {
  FakeSettings settings;
  settings.Set("plugin_lifecycle.job.deferral_cap_seconds", 30);
  settings.Set("plugin_lifecycle.job.stop_grace_seconds", 5);
  settings.Set("plugin_lifecycle.Job.deferral_cap_seconds", 999);
  settings.Set("plugin_lifecycle.batch.deferral_cap_seconds", 999);
  for (const char* class_name : {"", "Job", "batch"}) {
    EXPECT_EQ(For(class_name, settings.Lookup()), (ClassPolicy{seconds(30), seconds(5)}))
        << "class " << class_name;
  }
  EXPECT_EQ(For("critical-job", settings.Lookup()), (ClassPolicy{hours(4), seconds(60)}));
}

TEST(LifecyclePolicy, OverrideValues) {
  constexpr auto kMax = nanoseconds(std::numeric_limits<int64_t>::max());
  constexpr auto kMin = nanoseconds(std::numeric_limits<int64_t>::min());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    nlohmann::json cap;
    nlohmann::json grace;
    ClassPolicy want;
  };
  const Case cases[] = {
      {"integers replace both", 120, 30, {seconds(120), seconds(30)}},
      {"zero cap replaces, zero grace keeps 60 s", 0, 0, {seconds(0), seconds(60)}},
      {"negative cap replaces, negative grace keeps 60 s", -5, -5, {seconds(-5), seconds(60)}},
      {"floats truncate toward zero", 120.9, 7.99, {seconds(120), seconds(7)}},
      {"negative float truncates toward zero", -0.5, 0.5, {seconds(0), seconds(60)}},
      {"text is ignored", "300", "300", {seconds(900), seconds(60)}},
      {"booleans and lists are ignored",
       true,
       nlohmann::json::array({1}),
       {seconds(900), seconds(60)}},
      {"huge integers saturate",
       std::numeric_limits<int64_t>::max(),
       std::numeric_limits<uint64_t>::max(),
       {kMax, kMax}},
      {"huge negative integer saturates",
       std::numeric_limits<int64_t>::min(),
       1,
       {kMin, seconds(1)}},
      {"infinities saturate", -kInf, kInf, {kMin, kMax}},
      {"huge float saturates", 1e300, 1e19, {kMax, kMax}},
      {"NaN is not usable",
       std::numeric_limits<double>::quiet_NaN(),
       std::numeric_limits<double>::quiet_NaN(),
       {seconds(900), seconds(60)}},
  };
  for (const Case& c : cases) {
    FakeSettings settings;
    settings.Set("plugin_lifecycle.job.deferral_cap_seconds", c.cap);
    settings.Set("plugin_lifecycle.job.stop_grace_seconds", c.grace);
    const ClassPolicy got = For("job", settings.Lookup());
    EXPECT_EQ(got.DeferralCap, c.want.DeferralCap) << c.what;
    EXPECT_EQ(got.StopGrace, c.want.StopGrace) << c.what;
  }
}

TEST(LifecyclePolicy, EveryCallReadsTheSettingsAnew) {
  FakeSettings settings;
  settings.Set("plugin_lifecycle.interactive-session.stop_grace_seconds", "300");
  EXPECT_EQ(For("interactive-session", settings.Lookup()).StopGrace, seconds(60));
  settings.Set("plugin_lifecycle.interactive-session.stop_grace_seconds", 300);
  EXPECT_EQ(For("interactive-session", settings.Lookup()).StopGrace, seconds(300));
}

TEST(LifecyclePolicy, ReadsTheSettingsStore) {
  base::testing::TempDir dir;
  const std::string main_file =
      dir.Write("belmoric.conf", "plugin_lifecycle.job.stop_grace_seconds = 300\n");
  ASSERT_TRUE(config::Load(main_file));
  // Main-file values are text, which the policy does not take.
  EXPECT_EQ(For("job"), (ClassPolicy{seconds(900), seconds(60)}));

  ASSERT_TRUE(config::Set("plugin_lifecycle.job.stop_grace_seconds", 300));
  ASSERT_TRUE(config::Set("plugin_lifecycle.critical-job.deferral_cap_seconds", 120.9));
  EXPECT_EQ(For("job"), (ClassPolicy{seconds(900), seconds(300)}));
  EXPECT_EQ(For("unknown"), (ClassPolicy{seconds(900), seconds(300)}));
  EXPECT_EQ(For("critical-job"), (ClassPolicy{seconds(120), seconds(60)}));
}

}  // namespace
}  // namespace belmoric::lifecyclepolicy
