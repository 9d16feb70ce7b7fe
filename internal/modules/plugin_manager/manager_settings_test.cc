/*
 * Runs SettingsReader against a real configuration service and checks both the value it returns
 * and the log records it leaves. Each test starts from a fixture with its own scratch
 * configuration file and a running service. Table tests set one key per case, swap in an empty
 * recording handler, then read. The log checks matter because one value can have several causes: a
 * zero may be "skip" or "0s", and a default may stand for an unset key or a refused one.
 */
#include "internal/modules/plugin_manager/manager_settings.h"

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/module/testing/module_testing.h"
#include "internal/modules/config/config_module.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

// Member order counts: `reader_` is built from `bus_` and `records_`, so both must be declared
// before it. `reader_` keeps logging to the handler it was built with, so a test that replaces
// `records_` and then inspects it needs a new reader.
class ManagerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    ASSERT_TRUE(config_service_->StartWithVersion(
        base::Context::Background(), config_service_->Name(), bus_, nullptr, nullptr, "1.0"));
  }
  void TearDown() override { EXPECT_TRUE(config_service_->Stop()); }

  // Sets `key` to `configured`, or unsets it for none, and starts the records afresh.
  void Configure(std::string_view key, const std::optional<std::string>& configured) {
    // An unset key and a refused value can give the same default but log differently, so none
    // deletes the key instead of storing some text.
    if (configured) {
      ASSERT_TRUE(config::Set(key, *configured));
    } else {
      (void)config::Delete(key);
    }
    records_ = std::make_shared<logging::testing::RecordingHandler>();
  }

  base::testing::TempDir scratch_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<config_module::configModule> config_service_ =
      std::make_shared<config_module::configModule>();
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  SettingsReader reader_{bus_, logging::Logger(records_)};
};

TEST_F(ManagerSettingsTest, DurationsTakeSkipZeroAndFallBackOnBadValues) {
  // "-5m" parses but is negative, so it falls back to 24h without a parse failure; "soon" falls
  // back with one. "Skip" counts as unparsable because the keyword is case-sensitive. An unset key
  // takes the 24h quietly, with no defaulted record.
  const struct {
    std::optional<std::string> configured;  // none: the key is not set
    std::chrono::nanoseconds want;
    bool disabled, defaulted, parse_failure;
  } cases[] = {
      {"skip", 0s, true, false, false},         {"0s", 0s, false, false, false},
      {"0", 0s, false, false, false},           {"90m", 90min, false, false, false},
      {"1h30m", 90min, false, false, false},    {"-5m", 24h, false, true, false},
      {"soon", 24h, false, true, true},         {"Skip", 24h, false, true, true},
      {std::nullopt, 24h, false, false, false},
  };
  for (const auto& c : cases) {
    const std::string label = c.configured.value_or("<unset>");
    // An ASSERT inside Configure only leaves Configure; this wrapper makes its failure end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(Configure(kCheckIntervalKey, c.configured));
    const SettingsReader reader(bus_, logging::Logger(records_));
    EXPECT_EQ(reader.getDurationConfig(kCheckIntervalKey, "24h", "plugin check interval"), c.want)
        << label;
    EXPECT_EQ(records_->Has("plugin check interval explicitly disabled"), c.disabled) << label;
    EXPECT_EQ(records_->Has("plugin manager duration defaulted"), c.defaulted) << label;
    EXPECT_EQ(records_->Has("plugin manager duration parse failure details"), c.parse_failure)
        << label;
    // Only "skip" may lack this record: zero and fallback values must still be reported as
    // configured.
    EXPECT_TRUE(records_->Has("plugin check interval configured") || c.disabled) << label;
  }
}

TEST_F(ManagerSettingsTest, UpgradeBehaviourIsCaseSensitive) {
  // "Upgrade" yields the same value as "upgrade", so only `warned` shows that it was refused and
  // replaced by the default.
  const struct {
    std::string configured;
    UpgradeBehavior want;
    bool warned;
  } cases[] = {
      {"upgrade", UpgradeBehavior::kUpgrade, false}, {"missed", UpgradeBehavior::kMissed, false},
      {"skip", UpgradeBehavior::kSkip, false},       {"Upgrade", UpgradeBehavior::kUpgrade, true},
      {"MISSED", UpgradeBehavior::kUpgrade, true},   {"", UpgradeBehavior::kUpgrade, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(config::Set(kUpgradeBeforeStartKey, c.configured));
    // A new handler for each case keeps the expected count of one from including warnings of
    // earlier cases.
    records_ = std::make_shared<logging::testing::RecordingHandler>();
    EXPECT_EQ(SettingsReader(bus_, logging::Logger(records_)).getUpgradeBehavior(), c.want)
        << c.configured;
    auto warned = records_->RecordsOf("invalid upgrade before start value, using default");
    EXPECT_EQ(warned.size(), c.warned ? 1u : 0u) << c.configured;
    if (c.warned) {
      EXPECT_EQ(logging::testing::AttrText(warned[0], "configured"), c.configured);
    }
  }
}

TEST_F(ManagerSettingsTest, WithoutSettingsTheBuildDefaultsApply) {
  // Nothing has replaced `records_` here, so the fixture's own reader logs where the last check
  // looks.
  ManagerSettings read = reader_.Read();
  EXPECT_EQ(read.repo.manifest_url, defaultManifestURL());
  EXPECT_EQ(read.check_interval, 24h);
  EXPECT_EQ(read.upgrade_after_start, 300s);
  EXPECT_EQ(read.upgrade_before_start, UpgradeBehavior::kUpgrade);
  EXPECT_EQ(read.repo.ca_file, "");
  EXPECT_EQ(read.repo.stall_timeout, 10s);
  // This build names no key: every index is refused, and Start says so once.
  EXPECT_FALSE(read.repo.public_key);
  EXPECT_EQ(records_->RecordsOf("plugin repository key unusable, every repository index is refused")
                .size(),
            1u);
}

TEST_F(ManagerSettingsTest, TheStallTimeOutOfRepositoryRequestsIsADuration) {
  const struct {
    std::string configured;
    std::chrono::nanoseconds want;
  } cases[] = {{"2s", 2s}, {"skip", 0s}, {"0s", 0s}, {"-1s", 10s}, {"later", 10s}};
  // One reader serves all cases, so this also shows that getRepoSettings looks the key up on each
  // call and not once at construction. Here "skip" and "0s" both give zero, while "-1s" and
  // "later" fall back to 10s.
  for (const auto& c : cases) {
    ASSERT_TRUE(config::Set(kDownloadStallTimeoutKey, c.configured));
    EXPECT_EQ(reader_.getRepoSettings().stall_timeout, c.want) << c.configured;
  }
}

// Zero would make the idle listener sweep without pause while anything is parked.
TEST_F(ManagerSettingsTest, TheIdleSweepIntervalIsAPositiveDuration) {
  // Unlike the check interval, "skip" and "0s" are refused here and replaced by 30s with a
  // defaulted record. An unset key gives the same 30s without one.
  const struct {
    std::optional<std::string> configured;  // none: the key is not set
    std::chrono::nanoseconds want;
    bool defaulted;
  } cases[] = {{"2s", 2s, false},   {"500ms", 500ms, false}, {std::nullopt, 30s, false},
               {"skip", 30s, true}, {"0s", 30s, true},       {"-1s", 30s, true},
               {"later", 30s, true}};
  for (const auto& c : cases) {
    const std::string label = c.configured.value_or("<unset>");
    ASSERT_NO_FATAL_FAILURE(Configure(kIdleSweepIntervalKey, c.configured));
    const SettingsReader reader(bus_, logging::Logger(records_));
    // Read covers the other settings too, but they are unset and so add no defaulted record; the
    // check below therefore speaks for this key alone.
    EXPECT_EQ(reader.Read().idle_sweep_interval, c.want) << label;
    EXPECT_EQ(records_->Has("plugin manager duration defaulted"), c.defaulted) << label;
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
