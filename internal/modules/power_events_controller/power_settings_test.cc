/*
 * Checks how the power settings readers treat readable, unreadable and unset values. Each
 * table-driven test writes a value to the config store, calls the reader, and compares both the
 * result and the log records, since a refused value must be reported and an accepted one must not.
 * The config is loaded afresh from a temporary directory for each test, while records pile up over
 * the cases within one.
 */
#include "internal/modules/power_events_controller/power_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"

namespace belmoric::power_events_controller {
namespace {

using logging::testing::AttrText;

class PowerSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf"))); }

  base::testing::TempDir dir_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  // Passed to the readers directly, so their records can be checked without replacing the default
  // logger.
  logging::Logger logger_{records_};
};

TEST_F(PowerSettingsTest, BooleanSettings) {
  struct Case {
    config::Value value;
    bool expected;             // with the fallback true
    std::string warning_attr;  // "value" or "type"; empty: no warning
    std::string warning_text;
  };
  // Text is trimmed before it is read, and upper case or a single letter will do, but the mixed
  // "fAlse" is refused. Numbers are refused by their type: the text "0" means false, while the
  // number 0 keeps the fallback.
  const std::vector<Case> cases = {
      {false, false, "", ""},
      {" F ", false, "", ""},
      {"FALSE", false, "", ""},
      {"0", false, "", ""},
      {"\tTrue\n", true, "", ""},
      {"no", true, "value", "no"},
      {"fAlse", true, "value", "fAlse"},
      {0, true, "type", "int"},
      {1.5, true, "type", "float"},
      {config::Value::array({"false"}), true, "type", "list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(config::Set("power_events.suspend.stop_plugins", c.value));
    // Records of earlier cases remain in the handler, so each case compares against the count
    // before its own call.
    const std::size_t before = records_->Records().size();
    EXPECT_EQ(boolPowerEventConfig(logger_, "suspend", "stop_plugins", true), c.expected);
    auto records = records_->Records();
    if (c.warning_attr.empty()) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    ASSERT_EQ(records.size(), before + 1);
    const logging::Record& warning = records.back();
    // The expected attribute also selects the message: "value" stands for text that cannot be
    // parsed, "type" for a kind of value that is not supported.
    EXPECT_EQ(warning.message, c.warning_attr == "value"
                                   ? "config value is not a valid boolean; default retained"
                                   : "config value has unexpected type for boolean field, "
                                     "keeping default");
    EXPECT_EQ(AttrText(warning, "key"), "power_events.suspend.stop_plugins");
    EXPECT_EQ(AttrText(warning, c.warning_attr), c.warning_text);
    EXPECT_EQ(AttrText(warning, "reason"),
              c.warning_attr == "value" ? "configured value could not be parsed as a boolean"
                                        : "configured value type is not supported for a boolean "
                                          "field");
  }
  // Unset keys fall back; the store's defaults count as set.
  EXPECT_FALSE(boolPowerEventConfig(logger_, "modern_standby", "notify_backend", false));
  // The fallback is false here, so a true result can only have come from the store's own default.
  EXPECT_TRUE(boolPowerEventConfig(logger_, "resume", "notify_backend", false));
}

TEST_F(PowerSettingsTest, KeepRunningPlugins) {
  constexpr const char* kListRefused =
      "config value has unexpected type for list field, keeping default";
  struct Case {
    config::Value value;
    std::vector<std::string> expected;
    std::string value_type;  // of the warning; empty: none
  };
  // Elements that are not text are dropped from a list without a warning. In a text, blanks around
  // each part are trimmed and an empty part between two commas is kept, so " a ,, b" gives three
  // entries, yet a wholly empty text gives none.
  const std::vector<Case> cases = {
      {config::Value::array({"database", "api-gateway"}), {"database", "api-gateway"}, ""},
      {config::Value::array({"database", 7, true, "auditor"}), {"database", "auditor"}, ""},
      {"database, api-gateway", {"database", "api-gateway"}, ""},
      {" a ,, b", {"a", "", "b"}, ""},
      {"", {}, ""},
      {true, {}, "bool"},
      {42, {}, "int"},
      {2.5, {}, "float"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(config::Set("power_events.sleep.keep_running_plugins", c.value));
    EXPECT_EQ(getKeepRunningPlugins(logger_, "sleep"), c.expected);
    auto warnings = records_->RecordsOf(kListRefused);
    // Cases without a warning are not checked one by one; the total after the loop covers them,
    // since the three refused values must account for all the warnings.
    if (c.value_type.empty()) continue;
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ(AttrText(warnings.back(), "type"), c.value_type);
    EXPECT_EQ(AttrText(warnings.back(), "key"), "power_events.sleep.keep_running_plugins");
  }
  EXPECT_EQ(records_->RecordsOf(kListRefused).size(), 3u);

  // No value is set for this event, which yields an empty list and an informative record but no
  // warning.
  EXPECT_TRUE(getKeepRunningPlugins(logger_, "screen_on").empty());
  EXPECT_TRUE(records_->Has("no keep_running_plugins config found"));
}

// Zero would make the detector tick without pause; ticks as far apart as the resume threshold would
// each look like a missed resume.
TEST_F(PowerSettingsTest, TheResumeCheckIntervalIsWholeSecondsBelowTheResumeThreshold) {
  using namespace std::chrono_literals;
  constexpr auto kKey = "power_events.resume.check_interval_seconds";
  EXPECT_EQ(resumeCheckInterval(logger_, 60s, 300s), 60s) << "unset";
  // An unset interval is no mistake, so the fallback is used without a record.
  EXPECT_TRUE(records_->Records().empty());
  struct Case {
    config::Value value;
    std::chrono::nanoseconds expected;  // with the fallback 60 s
    std::string warning;                // empty: none
  };
  constexpr auto kOutOfRange =
      "config value is not an interval above zero and below the resume threshold; default "
      "retained";
  // The range is open at both ends: 299 is the largest value accepted under a threshold of 300 s,
  // while 300, 0 and -3 return to 60 s. Text holding a whole number is read like the number, but
  // 1.5 is refused by its type before the range is looked at.
  const std::vector<Case> cases = {
      {2, 2s, ""},
      {"5", 5s, ""},
      {299, 299s, ""},
      {300, 60s, kOutOfRange},
      {0, 60s, kOutOfRange},
      {-3, 60s, kOutOfRange},
      {"soon", 60s, "config value is not a valid duration; default retained"},
      {1.5, 60s, "config value has unexpected type for duration field, keeping default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(config::Set(kKey, c.value));
    const std::size_t before = records_->Records().size();
    EXPECT_EQ(resumeCheckInterval(logger_, 60s, 300s), c.expected);
    auto records = records_->Records();
    if (c.warning.empty()) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    // Exactly one new record: a value refused while being read must not be reported a second time
    // by the range check.
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().message, c.warning);
    EXPECT_EQ(AttrText(records.back(), "key"), kKey);
  }
}

}  // namespace
}  // namespace belmoric::power_events_controller
