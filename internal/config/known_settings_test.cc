/*
 * Pins down which keys the agent questions and the exact text it answers with. The first two tests
 * call the lookup functions directly, one with misspelt keys and one with keys that must pass in
 * silence. The last goes through a real load of two files in a temporary directory and reads the
 * outcome back through free functions that take no store.
 */
#include "internal/config/known_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"

namespace belmoric::config {
namespace {

TEST(KnownSettingsTest, AKeyOfTheAgentsSectionsThatItDoesNotKnowNamesTheNearestKnownOne) {
  struct Case {
    std::string key;
    std::string nearest;
  };
  // The warning repeats the key in the case it was typed, so "Agent.Plugin_Start_Timeout" keeps
  // its capitals while the suggested name is lower case.
  for (const Case& c : std::vector<Case>{
           {"agent.plugin_dri", "agent.plugin_dir"},
           {"agent.heartbeat_interval_secnds", "agent.heartbeat_interval_seconds"},
           {"Agent.Plugin_Start_Timeout", "agent.plugin_start_timeout_seconds"},
           {"logging.levl", "logging.level"},
           {"logging.outputs.type", "logging.outputs"},
           {"power_events.sleep.stop_plugin", "power_events.sleep.stop_plugins"},
           {"power_events.resume.stop_plugins", "power_events.sleep.stop_plugins"},
           // The class of the key is kept: any class is a known one.
           {"plugin_lifecycle.batch.stop_grace_secs", "plugin_lifecycle.batch.stop_grace_seconds"},
       }) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(IsKnownSetting(c.key));
    EXPECT_EQ(UnknownSettingText(c.key),
              "unknown setting \"" + c.key + "\" (did you mean \"" + c.nearest + "\"?)");
  }
}

TEST(KnownSettingsTest, KnownKeysAndKeysOutsideTheAgentsSectionsPass) {
  // The last group marks the border of the sections: "agents." is not "agent.", and a bare "agent"
  // has no key below it. "auditor.plugin_dri" shows that a misspelling alone does not earn a
  // warning.
  for (const std::string key :
       {"agent.plugin_dir", "AGENT.PLUGIN_DIR", "agent.plugins", "agent.plugins.restart_policy",
        "agent.plugin_repo_ca_file", "agent.version", "agent.config_override_file_path",
        "logging.components.agent-core:config", "logging.components.*", "logging.mute_attrs",
        "plugin_lifecycle.interactive-session.deferral_cap_seconds",
        "plugin_lifecycle.anything.stop_grace_seconds", "power_events.screen_off.stop_plugins",
        // A plugin's own settings, and sections that only begin like the agent's.
        "api_gateway.UEM_HOST", "auditor.plugin_dri", "agents.plugin_dri", "agent"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(UnknownSettingText(key), std::nullopt);
  }
}

TEST(KnownSettingsTest, ALoadListsTheUnknownKeysOfEachFile) {
  base::testing::TempDir dir;
  // Of these three lines only the first may be listed: the second is known and the third lies
  // outside the agent's sections.
  dir.Write("belmoric.conf", "agent.plugin_dri = /x\nagent.plugin_dir = /y\nauditor.level = 3\n");
  dir.Write("belmoric-settings.conf",
            "[logging]\nlevl = \"debug\"\n[plugin_lifecycle.job]\nstop_grace_secnds = 5\n");
  // Only the main path is passed; the override file is found because it lies beside it under its
  // fixed name.
  ASSERT_TRUE(LoadAgent(dir.File("belmoric.conf")));
  std::vector<std::pair<std::string, std::string>> listed;
  for (const UnknownSetting& unknown : UnknownSettings())
    listed.emplace_back(unknown.file, unknown.text);
  // ElementsAre checks the order too: the main file's entry first, then those of the override file
  // in line order. Table names are joined to the key, so "levl" under [logging] is reported as
  // "logging.levl".
  EXPECT_THAT(
      listed,
      ::testing::ElementsAre(
          std::pair{dir.File("belmoric.conf"),
                    "unknown setting \"agent.plugin_dri\" (did you mean \"agent.plugin_dir\"?)"},
          std::pair{dir.File("belmoric-settings.conf"),
                    "unknown setting \"logging.levl\" (did you mean \"logging.level\"?)"},
          std::pair{dir.File("belmoric-settings.conf"),
                    "unknown setting \"plugin_lifecycle.job.stop_grace_secnds\" (did you mean "
                    "\"plugin_lifecycle.job.stop_grace_seconds\"?)"}));
  // Kept all the same.
  EXPECT_EQ(Get("agent.plugin_dri"), Value("/x"));
}

}  // namespace
}  // namespace belmoric::config
