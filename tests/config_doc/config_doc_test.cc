// The settings tables of docs/configuration.md, compared both ways with the tables the agent runs
// on: a setting documented with a default the agent does not have, a default left undocumented,
// or a documented value that differs fails here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "internal/config/defaults.h"
#include "internal/config/known_settings.h"
#include "internal/lifecyclepolicy/policy.h"
#include "tests/config_doc/markdown_table.h"

namespace belmoric::tests::config_doc {
namespace {

using ::testing::IsEmpty;

std::string Document() {
  std::ifstream in(CONFIGURATION_DOC);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The first two cells of every row, both code spans: the setting and its value read as JSON.
std::map<std::string, nlohmann::json> Settings(std::string_view heading) {
  std::map<std::string, nlohmann::json> settings;
  for (const auto& row : TableAfter(Document(), heading)) {
    EXPECT_GE(row.size(), 2u) << heading;
    if (row.size() < 2) continue;
    const std::string key = CodeSpan(row[0]);
    EXPECT_FALSE(key.empty()) << "not a setting in backticks: " << row[0];
    EXPECT_FALSE(settings.contains(key)) << "documented twice: " << key;
    settings[key] = nlohmann::json::parse(CodeSpan(row[1]), nullptr, false);
  }
  return settings;
}

std::map<std::string, nlohmann::json> CodeDefaults() {
  const config::KeyStore store = config::newKeyStore();
  const config::Leaves& leaves = store.layer(config::Layer::kDefaults);
  return {leaves.begin(), leaves.end()};
}

TEST(ConfigDocTest, EveryBuiltInDefaultIsDocumentedWithItsValue) {
  const auto documented = Settings("## Settings with a built-in default");
  ASSERT_THAT(documented, ::testing::Not(IsEmpty()));
  for (const auto& [key, value] : CodeDefaults()) {
    auto found = documented.find(key);
    if (found == documented.end()) {
      ADD_FAILURE() << "undocumented default " << key << " = " << value.dump();
      continue;
    }
    EXPECT_EQ(found->second, value) << key << " is documented as " << found->second.dump();
  }
}

TEST(ConfigDocTest, EveryDocumentedDefaultIsOneTheAgentHas) {
  const auto defaults = CodeDefaults();
  for (const auto& [key, value] : Settings("## Settings with a built-in default")) {
    EXPECT_TRUE(defaults.contains(key)) << key << " is documented with a default it does not have";
  }
}

TEST(ConfigDocTest, SettingsListedWithoutADefaultHaveNone) {
  const auto defaults = CodeDefaults();
  std::set<std::string> listed;
  for (const auto& row : TableAfter(Document(), "## Settings without a built-in default")) {
    ASSERT_FALSE(row.empty());
    listed.insert(CodeSpan(row[0]));
  }
  ASSERT_THAT(listed, ::testing::Not(IsEmpty()));
  for (const std::string& key : listed) {
    EXPECT_FALSE(key.empty());
    EXPECT_FALSE(defaults.contains(key)) << key << " has a built-in default: move it to that table";
  }
}

// The agent warns about, and its commands refuse, a key of its own sections that is not one of
// its settings: each of them must be documented, and nothing documented may be refused.
TEST(ConfigDocTest, TheDocumentedSettingsAreExactlyTheOnesTheAgentKnows) {
  std::set<std::string> documented;
  for (const std::string_view heading :
       {"## Settings with a built-in default", "## Settings without a built-in default"}) {
    for (const auto& row : TableAfter(Document(), heading)) {
      ASSERT_FALSE(row.empty());
      if (config::InAgentSection(CodeSpan(row[0]))) documented.insert(CodeSpan(row[0]));
    }
  }
  // Recorded by the agent while it runs, and said so in the text.
  for (const std::string recorded : {"agent.version", "agent.config_override_file_path"}) {
    EXPECT_NE(Document().find("`" + recorded + "`"), std::string::npos) << recorded;
    documented.insert(recorded);
  }
  const std::vector<std::string>& known = config::KnownSettingNames();
  EXPECT_EQ(documented, std::set<std::string>(known.begin(), known.end()));
}

TEST(ConfigDocTest, TheWorkloadClassTableIsTheAgents) {
  // Class to its deferral cap and stop grace in whole seconds.
  using Limits = std::map<std::string, std::pair<std::int64_t, std::int64_t>>;
  Limits documented;
  for (const auto& row : TableAfter(Document(), "### Workload classes")) {
    ASSERT_EQ(row.size(), 3u);
    documented[CodeSpan(row[0])] = {std::stoll(CodeSpan(row[1])), std::stoll(CodeSpan(row[2]))};
  }
  Limits agent;
  for (const auto& [name, policy] : lifecyclepolicy::Defaults()) {
    agent[name] = {std::chrono::duration_cast<std::chrono::seconds>(policy.DeferralCap).count(),
                   std::chrono::duration_cast<std::chrono::seconds>(policy.StopGrace).count()};
  }
  EXPECT_EQ(documented, agent);
}

}  // namespace
}  // namespace belmoric::tests::config_doc
