/*
 * Exercises four configuration handlers through one cycle: validate a JSON document, apply it to
 * the process's configuration store, then read the state back as JSON. Validation goes through a
 * shared table runner that compares error texts exactly. Apply tests usually hand the handler a
 * recording set of accessors, so they can check which keys were written, in what order, and what
 * remains after a refused write. Read-back is compared byte for byte, so member order and spelling
 * count as well as values. The store is shared by the whole process, so the fixture must reload it
 * before a test may assume built-in values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <set>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/agent/agent_config.h"
#include "internal/config/config.h"
#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/agent_config/lifecycle_handler.h"
#include "internal/modules/agent_config/plugins_handler.h"
#include "internal/modules/agent_config/power_events_handler.h"
#include "internal/modules/agent_config/runtime_handler.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"

namespace belmoric::agent_config {
namespace {

using ::testing::ElementsAre;
using Value = config::Value;

// All five values lie inside the validated ranges and differ from the built-in ones (45 against
// 30, 90 against 60, 20 against 10, 600 against 330, 0 against 60), so reading this text back
// after an Apply proves that each key was written. The members stand in the order in which the
// handler renders them, because the result is compared as a string.
constexpr std::string_view kRuntimeDoc =
    R"({"heartbeat_interval_seconds":45,"plugin_start_timeout_seconds":90,)"
    R"("rpc_default_timeout_seconds":20,"manifest_interval_seconds":600,)"
    R"("manifest_connect_jitter_seconds":0})";

// The exact text the handler renders when no power event key is set. Only the first three events
// carry a plugin list; screen_off has no list and is the one event whose stop_plugins is false,
// and resume and screen_on hold nothing but notify_backend. Reordering members here breaks the
// string comparison.
constexpr std::string_view kPowerDefaults =
    R"({"sleep":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("suspend":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("hibernate":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
    R"("resume":{"notify_backend":true},"screen_off":{"stop_plugins":false,"notify_backend":true},)"
    R"("screen_on":{"notify_backend":true}})";

// The exact text rendered for the three known classes when nothing is set, in the handler's own
// class order. A deferral cap of 0 means uncapped, so interactive-session starts without a cap
// while job stops deferring at 900 seconds.
constexpr std::string_view kLifecycleDefaults =
    R"({"critical-job":{"deferral_cap_seconds":14400,"stop_grace_seconds":60},)"
    R"("interactive-session":{"deferral_cap_seconds":0,"stop_grace_seconds":60},)"
    R"("job":{"deferral_cap_seconds":900,"stop_grace_seconds":60}})";

// A runtime document with one member's literal replaced (or the member removed), spelled as given.
std::string RuntimeWith(std::string_view member, std::optional<std::string_view> literal) {
  // The ordered variant keeps the members as kRuntimeDoc lists them; the default JSON type would
  // sort them by name.
  const auto members = nlohmann::ordered_json::parse(kRuntimeDoc);
  std::string doc = "{";
  for (const auto& [name, value] : members.items()) {
    // Past this line a matching name implies that a literal was given, which is what makes the
    // dereference of the optional below valid.
    if (name == member && !literal) continue;
    // The length tells whether a member has been written yet, since the opening brace alone is 1.
    // Testing the loop position instead would leave a leading comma when the first member is the
    // one removed.
    if (doc.size() > 1) doc += ",";
    // The literal is pasted in as raw text, so spellings such as 30.0, 1e1 or an integer too large
    // for 64 bits reach the handler unchanged. Passing them through a JSON value would normalise
    // them and lose what the validation cases test.
    doc += "\"" + name + "\":" + (name == member ? std::string(*literal) : value.dump());
  }
  return doc + "}";
}

// Unwraps two layers: the result, which may carry an error, and the optional document inside it.
// An error is recorded as a test failure here; an absent document is not, and shows up as an empty
// string that fails the caller's comparison.
std::string Actual(configsync::Handler& handler) {
  auto actual = handler.GetActual();
  EXPECT_TRUE(actual) << actual.error().Message();
  if (!actual || !*actual) return "";
  return **actual;
}

// The handlers on the process's configuration store, loaded afresh (without run-time values) from
// an empty main file for every test.
class HandlersTest : public ::testing::Test {
 protected:
  // The main file is empty, so the store holds no settings of its own and the first read-back in a
  // test shows built-in values. A failed load is fatal, which keeps the test body from running
  // against whatever an earlier test left in the store.
  void SetUp() override {
    dir_.Write("belmoric.conf", "");
    ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf")));
  }

  // Settings that record every key set and fail the set of `failing`.
  Settings Recording(std::string failing = "") {
    // Reads go straight to the process store, so a read-back after Apply sees what the Set below
    // really stored. The returned accessors capture the fixture and must not outlive it.
    return {.Get = ProcessSettings().Get,
            .Set = [this, failing](std::string_view key, const Value& value) -> base::Result<> {
              // The refusal comes before the recording, so set_keys_ never lists the key that was
              // refused. A test can therefore count exactly the writes made before the failure.
              if (key == failing) return base::Fail(base::Error("store refused"));
              set_keys_.emplace_back(key);
              return config::Set(key, value);
            }};
  }

  base::testing::TempDir dir_;
  // Keys in the order in which they were set. The list is shared by the accessors a test creates
  // through Recording and grows until the test clears it, so clear it before checking a second
  // Apply.
  std::vector<std::string> set_keys_;
};

// One row of a validation table. The error is the complete expected message, not a fragment of it.
struct ValidateCase {
  std::string document;
  std::string error;  // empty: valid
};

// Runs each row against the same handler, with the document added to the failure output. A row
// that is wrongly accepted ends this helper through the fatal assertion, so later rows are not
// tried, but the calling test carries on.
void ExpectValidation(configsync::Handler& handler, const std::vector<ValidateCase>& cases) {
  for (const ValidateCase& c : cases) {
    SCOPED_TRACE(c.document);
    auto valid = handler.Validate(c.document);
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Message(), c.error);
    }
  }
}

// The error prefix shows the stage that refused the document. "agent.plugins:" comes from the
// outer check, that the text parses as an object and has the required member; "invalid
// agent.plugins config JSON:" comes from decoding the member's type; the bare messages come from
// the checks on the list itself. A null list counts as present and passes, while a null document
// counts as an object without members.
TEST_F(HandlersTest, PluginsValidation) {
  PluginsHandler handler;
  ExpectValidation(
      handler,
      {
          {R"({"autostart":["database","auditor"]})", ""},
          {R"({"autostart":[]})", ""},
          {R"({"autostart":null,"other":5})", ""},
          {R"({"autostart":["a_b-9"]})", ""},
          {R"({})", R"(agent.plugins: missing required field "autostart")"},
          {R"(null)", R"(agent.plugins: missing required field "autostart")"},
          {R"([1])",
           "agent.plugins: invalid config JSON: json: cannot unmarshal array into Go "
           "value of type map[string]json.RawMessage"},
          {R"({"autostart":)", "agent.plugins: invalid config JSON: unexpected end of JSON input"},
          {R"({"autostart":"database"})",
           "invalid agent.plugins config JSON: json: cannot unmarshal string into Go struct "
           "field PluginsConfig.autostart of type []string"},
          {R"({"autostart":["database",7]})",
           "invalid agent.plugins config JSON: json: cannot unmarshal number into Go struct "
           "field PluginsConfig.autostart of type string"},
          {R"({"autostart":["database",""]})", "autostart entries must be non-empty"},
          {R"({"autostart":["database","auditor","database"]})",
           R"(duplicate autostart entry "database")"},
          // The list's own faults are named before a name that no plugin can carry.
          {R"({"autostart":["../x","a","a"]})", R"(duplicate autostart entry "a")"},
          {R"({"autostart":["database","../etc"]})", R"(invalid autostart entry "../etc")"},
          {R"({"autostart":["data base"]})", R"(invalid autostart entry "data base")"},
          {R"({"autostart":["dätabase"]})", R"(invalid autostart entry "dätabase")"},
      });
}

// The hook runs once for each Apply that succeeds and not at all for a refused document or a
// failed write. The counter carries across both handlers in this test.
TEST_F(HandlersTest, PluginsApplyWritesTheListAndCallsTheHook) {
  PluginsHandler handler(Recording());
  int applied = 0;
  handler.OnApplied = [&] { ++applied; };
  EXPECT_EQ(Actual(handler), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");

  ASSERT_TRUE(handler.Apply(R"({"autostart":["monitoring","database"]})"));
  EXPECT_THAT(set_keys_, ElementsAre("agent.plugins"));
  // The list is stored in the order given, not sorted, and the typed agent configuration sees the
  // new list without a reload.
  EXPECT_EQ(config::Get("agent.plugins"), Value::parse(R"(["monitoring","database"])"));
  EXPECT_EQ(Actual(handler), R"({"autostart":["monitoring","database"]})");
  EXPECT_THAT(config::agent::GetAgentConfig().Plugins, ElementsAre("monitoring", "database"));

  // Unchanged lists call the hook too; a missing or null list empties the autostart set.
  ASSERT_TRUE(handler.Apply(R"({"autostart":["monitoring","database"]})"));
  ASSERT_TRUE(handler.Apply(R"({"autostart":null})"));
  EXPECT_EQ(Actual(handler), R"({"autostart":[]})");
  // Apply is more lenient than Validate: an empty object fails validation for its missing
  // autostart, yet here it is applied as an empty list.
  ASSERT_TRUE(handler.Apply(R"({})"));
  // Four successful calls so far: the first list, the same list again, the null list and the
  // missing one.
  EXPECT_EQ(applied, 4);

  auto refused = handler.Apply(R"({"autostart":5})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "invalid agent.plugins config JSON: json: cannot unmarshal number into Go struct "
            "field PluginsConfig.autostart of type []string");
  EXPECT_EQ(applied, 4);

  // A second handler whose only write is refused. Its hook shares the counter, so the unchanged
  // count below shows that the hook waits for the write to succeed.
  PluginsHandler failing(Recording("agent.plugins"));
  failing.OnApplied = [&] { ++applied; };
  auto failed = failing.Apply(R"({"autostart":["a"]})");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "overlay agent.plugins: store refused");
  EXPECT_EQ(applied, 4);
}

TEST_F(HandlersTest, PluginsActualOfAMixedOrForeignValue) {
  PluginsHandler handler;
  // Entries that are not strings are dropped one by one and the rest keep their order, so "a", 1,
  // "b", null reads as "a", "b".
  ASSERT_TRUE(config::Set("agent.plugins", Value::parse(R"(["a",1,"b",null])")));
  EXPECT_EQ(Actual(handler), R"({"autostart":["a","b"]})");
  // A value that is not a list at all is not wrapped into one; the built-in list is reported
  // instead.
  ASSERT_TRUE(config::Set("agent.plugins", "database"));
  EXPECT_EQ(Actual(handler), R"({"autostart":["database","api-gateway","auditor","monitoring"]})");
}

TEST_F(HandlersTest, PluginsActualIsTheRosterInForce) {
  // The second argument is the roster in force when the process started. With it, an empty or null
  // list reads back as this roster; a handler built without it, as in the Apply test above,
  // reports the empty list itself.
  PluginsHandler handler(ProcessSettings(), {"database", "app1", "app2"});
  ASSERT_TRUE(handler.Apply(R"({"autostart":[]})"));
  EXPECT_EQ(Actual(handler), R"({"autostart":["database","app1","app2"]})")
      << "an emptied list leaves the start-time roster in force";
  // A list with entries replaces the start-time roster in the read-back, even when it is shorter.
  // The null applied next brings the roster back, so the handler keeps it rather than overwriting
  // it.
  ASSERT_TRUE(handler.Apply(R"({"autostart":["database","app1"]})"));
  EXPECT_EQ(Actual(handler), R"({"autostart":["database","app1"]})");
  ASSERT_TRUE(handler.Apply(R"({"autostart":null})"));
  EXPECT_EQ(Actual(handler), R"({"autostart":["database","app1","app2"]})");
}

TEST_F(HandlersTest, RuntimeValidation) {
  RuntimeHandler handler;
  const std::string in = "invalid agent.runtime config JSON: json: cannot unmarshal ";
  // Range ends are inclusive: a heartbeat of 5 or 3600 passes, 4 or 3601 does not. Types are
  // decoded before ranges are checked, and decoding judges the spelling: 30.0 and 1e1 are refused
  // as integers although their values are whole. 9223372036854775808 is 2^63, one more than a
  // signed 64-bit integer holds, and is refused rather than wrapped.
  ExpectValidation(
      handler,
      {
          {std::string(kRuntimeDoc), ""},
          {RuntimeWith("heartbeat_interval_seconds", "3600"), ""},
          {RuntimeWith("heartbeat_interval_seconds", "5"), ""},
          {RuntimeWith("unknown", "\"x\""), ""},
          {RuntimeWith("heartbeat_interval_seconds", "4"),
           "heartbeat_interval_seconds must be 5-3600, got 4"},
          {RuntimeWith("heartbeat_interval_seconds", "3601"),
           "heartbeat_interval_seconds must be 5-3600, got 3601"},
          {RuntimeWith("plugin_start_timeout_seconds", "601"),
           "plugin_start_timeout_seconds must be 5-600, got 601"},
          {RuntimeWith("rpc_default_timeout_seconds", "0"),
           "rpc_default_timeout_seconds must be 1-300, got 0"},
          {RuntimeWith("manifest_interval_seconds", "29"),
           "manifest_interval_seconds must be 30-3600, got 29"},
          {RuntimeWith("manifest_connect_jitter_seconds", "-1"),
           "manifest_connect_jitter_seconds must be 0-600, got -1"},
          {RuntimeWith("manifest_connect_jitter_seconds", "601"),
           "manifest_connect_jitter_seconds must be 0-600, got 601"},
          // Null reads as 0, which the range then refuses.
          {RuntimeWith("heartbeat_interval_seconds", "null"),
           "heartbeat_interval_seconds must be 5-3600, got 0"},
          {RuntimeWith("rpc_default_timeout_seconds", std::nullopt),
           R"(agent.runtime: missing required field "rpc_default_timeout_seconds")"},
          {RuntimeWith("heartbeat_interval_seconds", "30.0"),
           in + "number 30.0 into Go struct field RuntimeConfig.heartbeat_interval_seconds of "
                "type int"},
          {RuntimeWith("heartbeat_interval_seconds", "1e1"),
           in + "number 1e1 into Go struct field RuntimeConfig.heartbeat_interval_seconds of "
                "type int"},
          {RuntimeWith("heartbeat_interval_seconds", "\"30\""),
           in + "string into Go struct field RuntimeConfig.heartbeat_interval_seconds of type int"},
          {RuntimeWith("heartbeat_interval_seconds", "9223372036854775808"),
           in + "number 9223372036854775808 into Go struct field "
                "RuntimeConfig.heartbeat_interval_seconds of type int"},
          {RuntimeWith("heartbeat_interval_seconds", "-99999999999999999999"),
           in + "number -99999999999999999999 into Go struct field "
                "RuntimeConfig.heartbeat_interval_seconds of type int"},
          // The first mismatch in document order is reported, after ranges were never looked at.
          {R"({"manifest_interval_seconds":true,"heartbeat_interval_seconds":[],)"
           R"("plugin_start_timeout_seconds":1,"rpc_default_timeout_seconds":1,)"
           R"("manifest_connect_jitter_seconds":1})",
           in + "bool into Go struct field RuntimeConfig.manifest_interval_seconds of type int"},
          {R"("text")", R"(agent.runtime: invalid config JSON: json: cannot unmarshal string into )"
                        R"(Go value of type map[string]json.RawMessage)"},
      });
}

// Three orders meet here: the document's order, the fixed order of the read-back, and the sorted
// order in which the keys are written. Sorting makes it predictable which keys a partial failure
// leaves behind.
TEST_F(HandlersTest, RuntimeApplySetsTheFiveKeysInByteOrder) {
  RuntimeHandler handler(Recording());
  EXPECT_EQ(Actual(handler),
            R"({"heartbeat_interval_seconds":30,"plugin_start_timeout_seconds":60,)"
            R"("rpc_default_timeout_seconds":10,"manifest_interval_seconds":330,)"
            R"("manifest_connect_jitter_seconds":60})");

  ASSERT_TRUE(handler.Apply(kRuntimeDoc));
  EXPECT_THAT(
      set_keys_,
      ElementsAre("agent.heartbeat_interval_seconds", "agent.manifest_connect_jitter_seconds",
                  "agent.manifest_interval_seconds", "agent.plugin_start_timeout_seconds",
                  "agent.rpc_default_timeout_seconds"));
  EXPECT_EQ(Actual(handler), kRuntimeDoc);
  // Zero is a valid jitter, and it must be stored and read as 0. Treating it as unset would bring
  // back the built-in 60.
  EXPECT_EQ(config::Get("agent.manifest_connect_jitter_seconds"), Value(0));
  const auto settings = config::agent::GetAgentConfig();
  EXPECT_EQ(settings.HeartbeatIntervalSeconds, 45);
  EXPECT_EQ(settings.PluginStartTimeoutSeconds, 90);
  EXPECT_EQ(settings.RpcDefaultTimeoutSeconds, 20);

  // Apply validates first and changes nothing on a refusal.
  set_keys_.clear();
  // Unlike the plugins handler, which applies an object without its required member, this one runs
  // the full range check inside Apply, so an out-of-range value is caught even when the caller has
  // not called Validate.
  auto refused = handler.Apply(RuntimeWith("heartbeat_interval_seconds", "4"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "heartbeat_interval_seconds must be 5-3600, got 4");
  EXPECT_TRUE(set_keys_.empty());
}

TEST_F(HandlersTest, RuntimeApplyFailingPartWayKeepsTheKeysAlreadySet) {
  // The refused key is third of the five in sorted order, so two writes come before it and the
  // last two are never tried.
  RuntimeHandler handler(Recording("agent.manifest_interval_seconds"));
  auto failed = handler.Apply(kRuntimeDoc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "overlay agent.manifest_interval_seconds: store refused");
  EXPECT_THAT(set_keys_, ElementsAre("agent.heartbeat_interval_seconds",
                                     "agent.manifest_connect_jitter_seconds"));
  // Nothing is rolled back: heartbeat and jitter already show the new 45 and 0, while the other
  // three still show their built-in 60, 10 and 330.
  EXPECT_EQ(Actual(handler),
            R"({"heartbeat_interval_seconds":45,"plugin_start_timeout_seconds":60,)"
            R"("rpc_default_timeout_seconds":10,"manifest_interval_seconds":330,)"
            R"("manifest_connect_jitter_seconds":0})");
}

TEST_F(HandlersTest, SyncNeverOverlaysTheRepositoryTrustAnchor) {
  for (const std::string key : {"agent.plugin_repo_public_key", "agent.plugin_repo_ca_file"}) {
    // The accessors passed in would accept this key, so the refusal has to come from Overlay
    // itself, before it calls Set. The empty key list checked after the loop confirms that no
    // write was attempted.
    auto refused = Overlay(Recording(), key, Value("forged"));
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().Message(),
              "overlay " + key + ": configuration key '" + key +
                  "' is a trust anchor and is read from the main configuration file only");
  }
  EXPECT_TRUE(set_keys_.empty());
  // The counterpart: an ordinary key passes through the same function, so the refusal above
  // depends on the key and not on the way the call is made.
  EXPECT_TRUE(Overlay(Recording(), "agent.plugins", Value(std::vector<std::string>{"a"})));
}

TEST_F(HandlersTest, RuntimeActualOfForeignValues) {
  RuntimeHandler handler;
  // Each value below has the wrong kind or size for an integer setting. The text "45" is not
  // parsed, so the built-in 30 is shown.
  ASSERT_TRUE(config::Set("agent.heartbeat_interval_seconds", "45"));
  // Fractions are cut towards zero: 90.9 reads as 90 and -7.9 as -7. The range is not checked on
  // reading, so -7 is reported although Validate would refuse it.
  ASSERT_TRUE(config::Set("agent.plugin_start_timeout_seconds", 90.9));
  ASSERT_TRUE(config::Set("agent.rpc_default_timeout_seconds", -7.9));
  // NaN and 1e300 have no 64-bit integer value, so these two settings fall back to their built-in
  // 330 and 60.
  ASSERT_TRUE(config::Set("agent.manifest_interval_seconds", std::nan("")));
  ASSERT_TRUE(config::Set("agent.manifest_connect_jitter_seconds", 1e300));
  EXPECT_EQ(Actual(handler),
            R"({"heartbeat_interval_seconds":30,"plugin_start_timeout_seconds":90,)"
            R"("rpc_default_timeout_seconds":-7,"manifest_interval_seconds":330,)"
            R"("manifest_connect_jitter_seconds":60})");
}

TEST_F(HandlersTest, IntFromConfigTakesOnlyWhatAnIntegerHolds) {
  const Settings settings = ProcessSettings();
  struct Case {
    Value value;
    std::int64_t want;
  };
  // The fallback is 7, a value no convertible row yields, so a 7 always means the value was
  // rejected. The limits are uneven: -2^63 is the smallest 64-bit integer and converts, while 2^63
  // is one past the largest and does not. The largest unsigned value must fall back too, not wrap
  // to -1, and true is not read as 1.
  const Case cases[] = {
      {Value(42), 42},
      {Value(-42), -42},
      {Value(std::numeric_limits<std::uint64_t>::max()), 7},
      {Value(9.99), 9},
      {Value(-9.99), -9},
      {Value(-0x1p63), std::numeric_limits<std::int64_t>::min()},
      {Value(0x1p63), 7},
      {Value(-std::numeric_limits<double>::infinity()), 7},
      {Value(std::numeric_limits<double>::quiet_NaN()), 7},
      {Value("12"), 7},
      {Value(true), 7},
      {Value::array({1}), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ASSERT_TRUE(config::Set("agent.probe", c.value));
    EXPECT_EQ(intFromConfig(settings, "agent.probe", 7), c.want);
  }
  // A key that was never set takes the same fallback as a value of the wrong kind.
  EXPECT_EQ(intFromConfig(settings, "agent.absent", 7), 7);
}

TEST_F(HandlersTest, PowerEventsValidation) {
  PowerEventsHandler handler;
  const std::string in = "invalid agent.power-events config JSON: json: cannot unmarshal ";
  // The other five events as empty objects, so that a row can vary sleep alone.
  const std::string rest =
      R"("suspend":{},"hibernate":{},"resume":{},"screen_off":{},"screen_on":{})";
  // Only the six event names are required; members inside an event may be missing, unknown members
  // are ignored at both levels, and a null event is accepted. Plugin names are checked for type
  // only, so an empty string passes here although autostart refuses it. An error about the event
  // as a whole names PowerEventsConfig, while one about a member names the policy type with the
  // event in its path.
  ExpectValidation(
      handler,
      {
          {std::string(kPowerDefaults), ""},
          {R"({"sleep":{},)" + rest + "}", ""},
          {R"({"sleep":{"keep_running_plugins":[""],"extra":1},"more":2,)" + rest + "}", ""},
          {R"({"sleep":null,)" + rest + "}", ""},
          {"{" + rest + "}", R"(agent.power-events: missing required field "sleep")"},
          {R"({"sleep":{},"suspend":{},"hibernate":{},"resume":{},"screen_off":{}})",
           R"(agent.power-events: missing required field "screen_on")"},
          {R"({"sleep":5,)" + rest + "}",
           in + "number into Go struct field PowerEventsConfig.sleep of type "
                "agent_config.PowerEventPolicy"},
          {R"({"sleep":{"stop_plugins":"yes"},)" + rest + "}",
           in + "string into Go struct field PowerEventPolicy.sleep.stop_plugins of type bool"},
          {R"({"sleep":{"keep_running_plugins":[1.5]},)" + rest + "}",
           in + "number into Go struct field PowerEventPolicy.sleep.keep_running_plugins of "
                "type string"},
          {R"({"sleep":{},"suspend":{},"hibernate":{},"resume":{"notify_backend":0},)"
           R"("screen_off":{},"screen_on":{}})",
           in + "number into Go struct field NotifyPolicy.resume.notify_backend of type bool"},
      });
}

TEST_F(HandlersTest, PowerEventsApplyStartsFromTheDefaults) {
  PowerEventsHandler handler(Recording());
  EXPECT_EQ(Actual(handler), kPowerDefaults);

  // The document leaves out resume altogether and gives other events only some of their members.
  // Validate would refuse it for the missing event, but Apply fills each gap from the built-in
  // values.
  ASSERT_TRUE(handler.Apply(
      R"({"sleep":{},"suspend":{"keep_running_plugins":["database"],"stop_plugins":false},)"
      R"("hibernate":{"keep_running_plugins":null,"notify_backend":false},)"
      R"("screen_off":{"stop_plugins":true},"screen_on":null})"));
  // All thirteen keys are written, including those the document does not mention. An omitted
  // member therefore resets an earlier setting to its default instead of leaving it alone.
  EXPECT_THAT(
      set_keys_,
      ElementsAre("power_events.hibernate.keep_running_plugins",
                  "power_events.hibernate.notify_backend", "power_events.hibernate.stop_plugins",
                  "power_events.resume.notify_backend", "power_events.screen_off.notify_backend",
                  "power_events.screen_off.stop_plugins", "power_events.screen_on.notify_backend",
                  "power_events.sleep.keep_running_plugins", "power_events.sleep.notify_backend",
                  "power_events.sleep.stop_plugins", "power_events.suspend.keep_running_plugins",
                  "power_events.suspend.notify_backend", "power_events.suspend.stop_plugins"));
  // An omitted list is stored as an empty array, not as null, so it reads back as [] below.
  EXPECT_EQ(config::Get("power_events.sleep.keep_running_plugins"), Value::array());
  EXPECT_EQ(config::Get("power_events.sleep.stop_plugins"), Value(true));
  EXPECT_EQ(Actual(handler),
            R"({"sleep":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":true},)"
            R"("suspend":{"keep_running_plugins":["database"],"stop_plugins":false,)"
            R"("notify_backend":true},)"
            R"("hibernate":{"keep_running_plugins":[],"stop_plugins":true,"notify_backend":false},)"
            R"("resume":{"notify_backend":true},)"
            R"("screen_off":{"stop_plugins":true,"notify_backend":true},)"
            R"("screen_on":{"notify_backend":true}})");

  // A kind mismatch anywhere refuses the whole document.
  set_keys_.clear();
  // The document is decoded in full before the first write, so the mismatch in screen_on also
  // keeps the defaults for the other events from being written.
  auto refused = handler.Apply(R"({"screen_on":{"notify_backend":"no"}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "invalid agent.power-events config JSON: json: cannot unmarshal string into Go "
            "struct field NotifyPolicy.screen_on.notify_backend of type bool");
  EXPECT_TRUE(set_keys_.empty());
}

TEST_F(HandlersTest, PowerEventsActualOfForeignValues) {
  PowerEventsHandler handler;
  // The string is not taken as a one-element list. Note the difference in the expected text: sleep
  // shows null for this value, while hibernate, which was never set, shows [].
  ASSERT_TRUE(config::Set("power_events.sleep.keep_running_plugins", "database"));
  // The text "false" is not a boolean, so stop_plugins keeps its default of true. The real boolean
  // set for resume below is honoured.
  ASSERT_TRUE(config::Set("power_events.sleep.stop_plugins", "false"));
  ASSERT_TRUE(
      config::Set("power_events.suspend.keep_running_plugins", Value::parse(R"([1,"auditor"])")));
  ASSERT_TRUE(config::Set("power_events.resume.notify_backend", false));
  // A value that is no list falls back to the empty default, which is absent: null.
  EXPECT_EQ(Actual(handler),
            R"({"sleep":{"keep_running_plugins":null,"stop_plugins":true,"notify_backend":true},)"
            R"("suspend":{"keep_running_plugins":["auditor"],"stop_plugins":true,)"
            R"("notify_backend":true},)"
            R"("hibernate":{"keep_running_plugins":[],"stop_plugins":true,)"
            R"("notify_backend":true},"resume":{"notify_backend":false},)"
            R"("screen_off":{"stop_plugins":false,"notify_backend":true},)"
            R"("screen_on":{"notify_backend":true}})");
}

TEST_F(HandlersTest, LifecycleValidation) {
  LifecycleHandler handler;
  const std::string in = "invalid agent.plugin-lifecycle config JSON: json: cannot unmarshal ";
  const std::string job = R"("job":{"deferral_cap_seconds":900,"stop_grace_seconds":60})";
  const std::string session =
      R"("interactive-session":{"deferral_cap_seconds":0,"stop_grace_seconds":60})";
  const std::string others = session + "," + job;
  // Within a class the cap is checked before the grace: with -1 and 0 together, the message names
  // the cap. A missing member reads as 0, which is fine for the cap (uncapped) but outside 1-3600
  // for the grace, so a class that gives only a cap, or is null, is refused. Unknown classes are
  // not range-checked: batch passes with a grace of -5.
  ExpectValidation(
      handler,
      {
          {std::string(kLifecycleDefaults), ""},
          {R"({"critical-job":{"deferral_cap_seconds":0,"stop_grace_seconds":3600},)" + others +
               R"(,"batch":{"stop_grace_seconds":-5}})",
           ""},
          {R"({"critical-job":{"stop_grace_seconds":1},)" + others + "}", ""},
          {"{" + others + "}", R"(agent.plugin-lifecycle: missing required field "critical-job")"},
          {"{}", R"(agent.plugin-lifecycle: missing required field "critical-job")"},
          {R"({"critical-job":{"deferral_cap_seconds":-1,"stop_grace_seconds":0},)" + others + "}",
           "critical-job: deferral_cap_seconds must be >= 0 (0 = uncapped), got -1"},
          {R"({"critical-job":{"deferral_cap_seconds":5},)" + others + "}",
           "critical-job: stop_grace_seconds must be 1-3600, got 0"},
          {R"({"critical-job":null,)" + others + "}",
           "critical-job: stop_grace_seconds must be 1-3600, got 0"},
          {R"({"critical-job":{"stop_grace_seconds":60},"interactive-session":)"
           R"({"stop_grace_seconds":3601},)" +
               job + "}",
           "interactive-session: stop_grace_seconds must be 1-3600, got 3601"},
          {R"({"critical-job":{"stop_grace_seconds":60.5},)" + others + "}",
           in + "number 60.5 into Go struct field ClassPolicyConfig.stop_grace_seconds of type "
                "int"},
          {R"({"critical-job":[],)" + others + "}",
           in + "array into Go value of type agent_config.ClassPolicyConfig"},
      });
}

TEST_F(HandlersTest, LifecycleApplyWritesKnownClassesOnly) {
  LifecycleHandler handler(Recording());
  EXPECT_EQ(Actual(handler), kLifecycleDefaults);

  // The classes are out of order and include one that the handler does not know. The writes still
  // come out sorted, two keys for each known class and none for batch.
  ASSERT_TRUE(
      handler.Apply(R"({"job":{"deferral_cap_seconds":0,"stop_grace_seconds":120},"batch":{},)"
                    R"("interactive-session":{"deferral_cap_seconds":30,"stop_grace_seconds":5},)"
                    R"("critical-job":{"deferral_cap_seconds":7200,"stop_grace_seconds":600}})"));
  EXPECT_THAT(set_keys_, ElementsAre("plugin_lifecycle.critical-job.deferral_cap_seconds",
                                     "plugin_lifecycle.critical-job.stop_grace_seconds",
                                     "plugin_lifecycle.interactive-session.deferral_cap_seconds",
                                     "plugin_lifecycle.interactive-session.stop_grace_seconds",
                                     "plugin_lifecycle.job.deferral_cap_seconds",
                                     "plugin_lifecycle.job.stop_grace_seconds"));
  // A cap of 0 reads back as uncapped, not as the built-in cap.
  EXPECT_EQ(Actual(handler),
            R"({"critical-job":{"deferral_cap_seconds":7200,"stop_grace_seconds":600},)"
            R"("interactive-session":{"deferral_cap_seconds":30,"stop_grace_seconds":5},)"
            R"("job":{"deferral_cap_seconds":0,"stop_grace_seconds":120}})");
  EXPECT_EQ(lifecyclepolicy::For("job"),
            (lifecyclepolicy::ClassPolicy{std::chrono::seconds(0), std::chrono::seconds(120)}));
  // An unknown class is given the policy of job, including the values just applied to job. The
  // next line confirms that this is a fallback in the lookup and not something stored for batch.
  EXPECT_EQ(lifecyclepolicy::For("batch"), lifecyclepolicy::For("job"));
  EXPECT_FALSE(config::Get("plugin_lifecycle.batch.stop_grace_seconds"));

  // This key is fourth of the six in write order: both critical-job keys and the
  // interactive-session cap precede it, which gives the three recorded writes expected at the end.
  LifecycleHandler failing(Recording("plugin_lifecycle.interactive-session.stop_grace_seconds"));
  // The list still holds the six keys of the first handler, and the count below is meant for this
  // Apply alone.
  set_keys_.clear();
  auto failed = failing.Apply(kLifecycleDefaults);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "overlay plugin_lifecycle.interactive-session.stop_grace_seconds: store refused");
  EXPECT_EQ(set_keys_.size(), 3u);
}

TEST_F(HandlersTest, BuiltInDocumentsReadBackWithTheirOwnHash) {
  PluginsHandler plugins;
  RuntimeHandler runtime;
  PowerEventsHandler power;
  LifecycleHandler lifecycle;
  // Two of these documents are deliberately spelled differently from the read-back: the plugins
  // one has extra spaces, and the runtime one has extra spaces and its members in reverse order.
  // Equal hashes therefore show that neither spacing nor member order affects the hash.
  const std::pair<configsync::Handler*, std::string> cases[] = {
      {&plugins, R"({ "autostart": ["database", "api-gateway", "auditor", "monitoring"] })"},
      {&runtime,
       R"({"manifest_connect_jitter_seconds": 60, "manifest_interval_seconds": 330,
           "rpc_default_timeout_seconds": 10, "plugin_start_timeout_seconds": 60,
           "heartbeat_interval_seconds": 30})"},
      {&power, std::string(kPowerDefaults)},
      {&lifecycle, std::string(kLifecycleDefaults)},
  };
  for (const auto& [handler, document] : cases) {
    SCOPED_TRACE(handler->Type());
    ASSERT_TRUE(handler->Validate(document));
    // Taken before Apply, while the store is still without settings of its own, so the final
    // comparison shows that writing the built-in values explicitly leaves the read-back unchanged.
    const std::string before = Actual(*handler);
    EXPECT_EQ(configsync::ComputeHash(before).value(), configsync::ComputeHash(document).value());
    ASSERT_TRUE(handler->Apply(document));
    EXPECT_EQ(Actual(*handler), before);
  }
}

TEST_F(HandlersTest, SchemasAreDraft2020ObjectsAndFreshCopies) {
  PluginsHandler plugins;
  RuntimeHandler runtime;
  PowerEventsHandler power;
  LifecycleHandler lifecycle;
  // A set, so the names come out sorted whatever the loop order, and two handlers sharing a type
  // name would leave it an element short.
  std::set<std::string> types;
  for (configsync::Handler* handler :
       std::initializer_list<configsync::Handler*>{&plugins, &runtime, &power, &lifecycle}) {
    SCOPED_TRACE(handler->Type());
    types.insert(handler->Type());
    std::string schema = handler->Schema();
    const auto parsed = nlohmann::json::parse(schema);
    EXPECT_EQ(parsed.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(parsed.at("type"), "object");
    EXPECT_FALSE(parsed.contains("x-management-mode"));
    // Overwrites the returned string and then asks again; if the handler handed out its own
    // storage, the second schema would no longer match the first.
    schema.assign("changed");
    EXPECT_EQ(nlohmann::json::parse(handler->Schema()), parsed);
  }
  EXPECT_THAT(types, ElementsAre("agent.plugin-lifecycle", "agent.plugins", "agent.power-events",
                                 "agent.runtime"));
}

}  // namespace
}  // namespace belmoric::agent_config
