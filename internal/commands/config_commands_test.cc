#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/commands/config_update.h"
#include "internal/commands/config_view.h"

namespace belmoric::commands {
namespace {

using base::testing::TempDir;
using config::Value;

struct Outcome {
  std::string out;
  std::string error;  // empty on success
};

template <class Fn>
Outcome Capture(Fn&& fn) {
  std::ostringstream out;
  base::Result<> result = fn(out);
  return {out.str(), result ? "" : result.error().Message()};
}

class ConfigCommandsTest : public ::testing::Test {
 protected:
  Outcome Get(const std::string& key) {
    return Capture([&](std::ostream& out) { return GetConfig(path_, key, out); });
  }
  Outcome Update(const std::vector<std::string>& args) {
    return Capture([&](std::ostream& out) { return UpdateMultipleConfig(path_, args, out); });
  }
  Outcome SetOne(const std::string& key, const std::string& value) {
    return Capture([&](std::ostream& out) { return SetConfig(path_, key, value, out); });
  }
  Outcome Remove(const std::string& key) {
    return Capture([&](std::ostream& out) { return DeleteConfig(path_, key, out); });
  }

  TempDir dir_;
  std::string path_ = dir_.File("belmoric.conf");
};

TEST_F(ConfigCommandsTest, GetPrintsTheValueInItsDefaultText) {
  dir_.Write("belmoric.conf", "agent.plugin_dir = /opt/plugins\n");
  dir_.Write("belmoric-settings.conf",
             "[agent]\nheartbeat_interval_seconds = 45\nratio = 1e21\ntiny = 1e-7\n"
             "[power_events.screen_on]\nextra = [\"a\", 2]\n");
  struct Case {
    std::string key;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{
           {"agent.plugin_dir", "agent.plugin_dir=/opt/plugins\n"},
           {"Agent.Heartbeat_Interval_Seconds", "Agent.Heartbeat_Interval_Seconds=45\n"},
           {"agent.rpc_default_timeout_seconds", "agent.rpc_default_timeout_seconds=10\n"},
           {"agent.ratio", "agent.ratio=1e+21\n"},
           {"agent.tiny", "agent.tiny=1e-07\n"},
           {"agent.plugins", "agent.plugins=[database api-gateway auditor monitoring]\n"},
           {"power_events.screen_on",
            "power_events.screen_on=map[extra:[a 2] notify_backend:true]\n"},
           {"logging.outputs",
            "logging.outputs=[map[config:map[compress:true max_age:7 max_files:3 "
            "max_size:100 path:/var/log/belmoric-agent/agent.log] type:file] "
            "map[config:map[level:warn] type:stderr]]\n"},
       }) {
    Outcome got = Get(c.key);
    EXPECT_EQ(got.error, "") << c.key;
    EXPECT_EQ(got.out, c.out);
  }
  EXPECT_EQ(Get("agent.nothing").error, "configuration key 'agent.nothing' not found");
}

TEST_F(ConfigCommandsTest, MissingMainFileFailsTheLoad) {
  Outcome got = Get("agent.plugin_dir");
  EXPECT_EQ(got.error, "failed to load config: config file '" + path_ + "' not found");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(Update({"a=1"}).error, got.error);
  EXPECT_EQ(Remove("a").error, got.error);
}

TEST_F(ConfigCommandsTest, ArgumentsAreCheckedBeforeAnyFileIsRead) {
  // The main file does not exist: a check that passed would fail on the load instead.
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"agent.a=1", "agent.b"}, "invalid format 'agent.b', expected key=value"},
           {{"=45"}, "empty key in '=45'"},
           {{" \t= 45"}, "empty key in ' \t= 45'"},
       }) {
    Outcome got = Update(c.args);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_TRUE(dir_.Entries().empty());
}

// A value that the agent would not use for its setting, and so drop for the built-in default at
// its next start, is refused before any file is read, with the kind the setting takes.
TEST_F(ConfigCommandsTest, AValueItsSettingCannotTakeIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{"agent.heartbeat_interval_seconds=abc"},
            "'abc' is not a valid value for agent.heartbeat_interval_seconds, which takes an "
            "integer (built-in default 30)"},
           {{"agent.plugin_dir=/a", "Agent.Heartbeat_Interval_Seconds=2.5"},
            "'2.5' is not a valid value for Agent.Heartbeat_Interval_Seconds, which takes an "
            "integer (built-in default 30)"},
           {{"power_events.sleep.stop_plugins=yes"},
            "'yes' is not a valid value for power_events.sleep.stop_plugins, which takes a "
            "boolean (built-in default true)"},
           // Saved, each would keep `serve` from starting.
           {{"agent.plugin_dir=plugins"},
            "the plugin directory agent.plugin_dir is not an absolute path: \"plugins\""},
           {{"Agent.Plugin_Dir=5"},
            "the plugin directory Agent.Plugin_Dir is not an absolute path: \"5\""},
           {{"agent.plugin_dir=/a", "database.db_file_path=data/belmoric.db"},
            "the database file database.db_file_path is not an absolute path: "
            "\"data/belmoric.db\""},
           {{"agent.log_file_path=./agent.log"},
            "the log file agent.log_file_path is not an absolute path: \"./agent.log\""},
       }) {
    SCOPED_TRACE(c.args.back());
    Outcome got = Update(c.args);
    EXPECT_EQ(got.error, c.error);
    EXPECT_EQ(got.out, "");
  }
  EXPECT_EQ(SetOne("agent.heartbeat_interval_seconds", "abc").error,
            "'abc' is not a valid value for agent.heartbeat_interval_seconds, which takes an "
            "integer (built-in default 30)");
  EXPECT_TRUE(dir_.Entries().empty());

  dir_.Write("belmoric.conf", "");
  EXPECT_EQ(Update({"agent.heartbeat_interval_seconds=45", "power_events.sleep.stop_plugins=false",
                    "agent.plugin_dir=/opt/plugins", "database.db_file_path="})
                .error,
            "");
}

TEST_F(ConfigCommandsTest, UpdateWritesTheFileAndReportsEachKeyOnce) {
  dir_.Write("belmoric.conf", "# agent\nagent.heartbeat_interval_seconds = 30\n", 0600);
  Outcome got = Update({" agent.heartbeat_interval_seconds = 45 ", "agent.plugin_dir=/a",
                        "agent.plugin_dir=/b", "auditor.ratio=4.5"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out,
            "Successfully updated 3 configuration value(s):\n"
            "  agent.heartbeat_interval_seconds=45\n"
            "  agent.plugin_dir=/b\n"
            "  auditor.ratio=4.5\n"
            "Configuration saved to: " +
                path_ + "\n");
  EXPECT_EQ(dir_.Read("belmoric.conf"),
            "# agent\nagent.heartbeat_interval_seconds = 45\n\nagent.plugin_dir = /b\n"
            "auditor.ratio = 4.5\n");
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0600u);
  EXPECT_EQ(Get("agent.plugin_dir").out, "agent.plugin_dir=/b\n");
}

TEST_F(ConfigCommandsTest, TheLastValueOfAKeyWinsAlsoWhenItsCaseDiffers) {
  dir_.Write("belmoric.conf", "");
  Outcome got = Update({"Agent.Plugin_Dir=/first", "agent.plugin_dir=/second"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(dir_.Read("belmoric.conf"), "agent.plugin_dir = /second\n");
  EXPECT_EQ(Get("agent.plugin_dir").out, "agent.plugin_dir=/second\n");
}

TEST_F(ConfigCommandsTest, SetJoinsKeyAndValueAtTheFirstEqualsSign) {
  dir_.Write("belmoric.conf", "");
  Outcome got = SetOne("url", "https://host/?a=b");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out,
            "Successfully updated 1 configuration value(s):\n  url=https://host/?a=b\n"
            "Configuration saved to: " +
                path_ + "\n");
  got = SetOne("weird=key", "v");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out,
            "Successfully updated 1 configuration value(s):\n  weird=key=v\n"
            "Configuration saved to: " +
                path_ + "\n");
  EXPECT_EQ(dir_.Read("belmoric.conf"), "url = https://host/?a=b\n\nweird = key=v\n");
}

TEST_F(ConfigCommandsTest, LargeAndSmallNumbersKeepTheirValueInTheFile) {
  dir_.Write("belmoric.conf", "");
  EXPECT_EQ(Update({"big=1234567890123456789012345", "small=1e-7", "huge=1e21", "neg=-0.0"}).error,
            "");
  EXPECT_EQ(dir_.Read("belmoric.conf"),
            "big = 1234567890123456800000000\nsmall = 0.0000001\nhuge = 1000000000000000000000\n"
            "neg = -0\n");
}

TEST_F(ConfigCommandsTest, DeploymentKeysAndThePasswordsOfUrlsAreNotEchoed) {
  dir_.Write("belmoric.conf", "UEM_DEPLOYMENT_KEY = old\n", 0600);
  Outcome got =
      Update({"api_gateway.UEM_DEPLOYMENT_KEY=example-not-a-real-key",
              "api_gateway.UEM_HOST=backend.example.invalid",
              "agent.plugin_manifest_url=https://ops:S3cretPw@repo.example.invalid/i.yaml?t=tok1"});
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out,
            "Successfully updated 3 configuration value(s):\n"
            "  api_gateway.UEM_DEPLOYMENT_KEY=********\n"
            "  api_gateway.UEM_HOST=backend.example.invalid\n"
            "  agent.plugin_manifest_url=https://ops:xxxxx@repo.example.invalid/i.yaml?t=xxxxx\n"
            "Configuration saved to: " +
                path_ + "\n");
  EXPECT_EQ(dir_.Read("belmoric.conf"),
            "UEM_DEPLOYMENT_KEY = example-not-a-real-key\n\nUEM_HOST = backend.example.invalid\n"
            "agent.plugin_manifest_url = "
            "https://ops:S3cretPw@repo.example.invalid/i.yaml?t=tok1\n");
  EXPECT_EQ(dir_.Mode("belmoric.conf"), 0600u);
}

TEST_F(ConfigCommandsTest, AFailedUpdateLeavesTheFile) {
  const std::string before = "agent.plugin_dir = /keep\n";
  dir_.Write("belmoric.conf", before);
  EXPECT_EQ(
      Update({"agent.plugin_dir=/new", "bad-key=1"}).error,
      "failed to save config: invalid config key \"bad-key\": contains invalid character '-'");
  EXPECT_EQ(dir_.Read("belmoric.conf"), before);
}

TEST_F(ConfigCommandsTest, DeleteRemovesTheKeyFromTheFile) {
  dir_.Write("belmoric.conf", "agent.custom_setting = x\nagent.plugin_dir = /opt\n");
  Outcome got = Remove("agent.custom_setting");
  EXPECT_EQ(got.error, "");
  EXPECT_EQ(got.out,
            "Successfully deleted configuration key: agent.custom_setting\n"
            "Configuration saved to: " +
                path_ + "\n");
  EXPECT_EQ(dir_.Read("belmoric.conf"), "agent.plugin_dir = /opt\n");

  EXPECT_EQ(Remove("agent.custom_setting").error,
            "configuration key 'agent.custom_setting' does not exist");
  EXPECT_EQ(Remove("agent.heartbeat_interval_seconds").error,
            "failed to remove key from config file: none of the requested keys found in config "
            "file");
  EXPECT_EQ(Remove("agent.plugin_dir.deeper").error,
            "configuration key 'agent.plugin_dir.deeper' does not exist");
  EXPECT_EQ(dir_.Read("belmoric.conf"), "agent.plugin_dir = /opt\n");
}

TEST(ConvertValueTest, TypedTextBecomesTypedValues) {
  struct Case {
    std::string text;
    Value value;
  };
  for (const Case& c : std::vector<Case>{
           {"true", true},
           {"false", false},
           {"True", "True"},
           {"FALSE", "FALSE"},
           {"45", 45},
           {"-7", -7},
           {"+7", 7},
           {"007", 7},
           {"9223372036854775807", INT64_MAX},
           {"4.5", 4.5},
           {"1e3", 1000.0},
           {".5", 0.5},
           {"1_000", 1000.0},
           {"1__000", "1__000"},
           {"0x10", "0x10"},
           {"0x1p-2", 0.25},
           {"1234567890123456789012345", 1234567890123456789012345.0},
           {"1e400", "1e400"},
           {"", ""},
           {"debug", "debug"},
       }) {
    Value got = convertValue(c.text);
    EXPECT_EQ(got, c.value) << c.text;
    EXPECT_EQ(got.type(), c.value.type()) << c.text;
  }
  EXPECT_TRUE(std::isinf(convertValue("-Inf").get<double>()));
  EXPECT_TRUE(std::isnan(convertValue("nan").get<double>()));
}

}  // namespace
}  // namespace belmoric::commands
