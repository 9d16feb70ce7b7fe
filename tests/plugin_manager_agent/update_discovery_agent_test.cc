// Update discovery inside the real program: test plugins started at autostart send
// "discover_plugin_updates" through their RPC streams, and the plugin manager answers from the
// signed test repository served over HTTPS and the plugin store it shares with the runtime.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "actions.pb.h"
#include "internal/base/hex.h"
#include "tests/fixtures/repository.h"
#include "tests/plugin_runtime/plugin_agent.h"

namespace belmoric::tests {
namespace {

namespace v1 = actions::v1;
using namespace std::chrono_literals;
using plugin_runtime::PluginAgent;
using ::testing::HasSubstr;

using plugin_runtime::kStartUp;

// Returns the raw 32 digest bytes, not hexadecimal text, since the test compares them with the
// digest fields of the answer as they are. The length is passed to the string, so zero bytes
// inside the digest are kept.
std::string Sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// Binary mode keeps the bytes exactly as stored, which the digests taken of the index and of a
// package depend on. A file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The answers the test plugin recorded for its "rpc-request-hex" steps, in order.
std::vector<nlohmann::json> HexAnswers(const std::string& version_dir) {
  std::ifstream in(version_dir + "/testplugin.transcript");
  std::vector<nlohmann::json> answers;
  // Each transcript line is one JSON object. A line that does not parse throws and so fails the
  // test.
  for (std::string line; std::getline(in, line);) {
    auto step = nlohmann::json::parse(line);
    // Other kinds of step are dropped, so an index here counts requests alone: the first Ask of a
    // plugin is answer 0, whatever steps stood before it.
    if (step.at("op") == "rpc-request-hex") answers.push_back(std::move(step));
  }
  return answers;
}

// The expectations do not end the test, because a function that returns a value cannot use ASSERT;
// the caller gets a message in either case and goes on comparing its fields.
v1::PluginUpdateDiscoveryResult Result(const nlohmann::json& answer) {
  v1::PluginUpdateDiscoveryResult result;
  EXPECT_EQ(answer.at("code"), 0) << answer.dump();
  EXPECT_EQ(answer.at("error"), "") << answer.dump();
  EXPECT_TRUE(result.ParseFromString(
      base::HexDecode(answer.at("response_hex").get<std::string>()).value_or("")));
  return result;
}

// Hexadecimal because the payload travels inside a one-line text step, which raw serialized bytes
// could break. The execution id comes back in the result and ties an answer to its question.
std::string Request(const std::string& execution) {
  v1::PluginUpdateDiscoveryRequest request;
  request.set_protocol_version("v1");
  request.set_action_execution_id(execution);
  return base::HexEncode(request.SerializeAsString());
}

// The closing newline lets steps be joined by plain concatenation. The tag returns in the agent's
// log as "hex request <tag> answered", which is what the test waits for. The timeout of 8000 ms
// lies above the 5000 ms the test allows, so a slow answer is still recorded with its elapsed
// time.
std::string Ask(const std::string& tag, const std::string& execution) {
  return "rpc-request-hex exchange=actions.v1.core method=discover_plugin_updates payload_hex=" +
         Request(execution) + " timeout_ms=8000 tag=" + tag + "\n";
}

// The signed repository and its server are shared by the suite, while each test has an agent
// installation of its own.
class UpdateDiscoveryAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_dir_ = new base::testing::TempDir();
    // At its exit the agent reports the crypto library's per-thread state (error queue, random
    // generators) of the bus handler threads that made HTTPS requests as lost. Only allocations
    // made inside that library are excused, and only in this test's agent.
    ASSERT_EQ(::setenv("LSAN_OPTIONS",
                       ("suppressions=" + repo_dir_->Write("lsan.supp", "leak:libcrypto.so\n") +
                        ":print_suppressions=0")
                           .c_str(),
                       1),
              0);
    repo_ = new fixtures::TestRepository(repo_dir_->path() / "repo");
    // The entries differ by the classification they lead to: "nobuild" exists only for another
    // platform and "baddigest" carries a digest that is no hexadecimal. "broken" is sound here;
    // the test damages its installed side instead.
    repo_->Build({
        {.name = "actions", .version = "1.0.0"},
        {.name = "auditor", .version = "1.1"},
        {.name = "fresh", .version = "2.0"},
        {.name = "nobuild", .version = "1.0", .platform = "darwin_arm64"},
        {.name = "baddigest", .version = "1.0", .package_sha256 = "not-hex"},
        {.name = "broken", .version = "1.0"},
    });
    server_ = new fixtures::RepoServer(*repo_);
  }
  static void TearDownTestSuite() {
    // Reverse order of creation: the server was built from the repository, and the repository's
    // files lie in the directory.
    delete server_;
    delete repo_;
    delete repo_dir_;
  }
  // The server outlives the test, so a rule left behind would reach the next one.
  void TearDown() override { server_->ClearRules(); }

  // Nothing is installed or upgraded by the agent itself: the catalog serves discovery alone.
  std::string RepositorySettings() const {
    return "agent.plugin_manifest_url = " + server_->IndexUrl() +
           "\nagent.plugin_repo_public_key = " + repo_->public_key() +
           "\nagent.plugin_repo_ca_file = " + repo_->ca_file() +
           "\nagent.plugin_upgrade_before_start = skip\nagent.plugin_check_interval = skip"
           "\nagent.plugin_upgrade_after_start = skip\n";
  }

  static base::testing::TempDir* repo_dir_;
  static fixtures::TestRepository* repo_;
  static fixtures::RepoServer* server_;
  PluginAgent agent_;
};

base::testing::TempDir* UpdateDiscoveryAgentTest::repo_dir_ = nullptr;
fixtures::TestRepository* UpdateDiscoveryAgentTest::repo_ = nullptr;
fixtures::RepoServer* UpdateDiscoveryAgentTest::server_ = nullptr;

TEST_F(UpdateDiscoveryAgentTest, TheActionsPluginLearnsEveryClassificationAndOnlyItMayAsk) {
  // Needed before the installation, because the steps themselves name files in this directory.
  const std::string actions_dir = agent_.VersionDir("actions");
  // One plugin process asks three times under three states of the server. The first request goes
  // out at once; each later one waits for a file that the test writes after it has changed the
  // server's rules.
  agent_.InstallTestPlugin(
      "actions", "register name=actions\nrpc-open\nready\n" + Ask("catalog", "exec-catalog") +
                     "await-file path=" + actions_dir + "/silent.go\n" +
                     Ask("silent", "exec-silent") + "await-file path=" + actions_dir +
                     "/unsigned.go\n" + Ask("unsigned", "exec-unsigned"));
  agent_.InstallTestPlugin(
      "auditor", "register name=auditor\nrpc-open\nready\n" + Ask("auditor", "exec-auditor"));
  // "local" is in the store but not in the catalog, so it is the entry with an installed version
  // and nothing available.
  agent_.InstallEntrypoint("local", "", 0);
  agent_.InstallEntrypoint("broken", "", 0);
  // An empty version pointer makes "broken" a plugin that is installed without a usable version.
  agent_.dir().Write("plugins/broken/active.version", "");
  // Only these two are started. "local" and "broken" are found through the store, the remaining
  // three through the index.
  agent_.Configure({"actions", "auditor"}, RepositorySettings());
  AgentProcess run = agent_.Serve();

  ASSERT_TRUE(run.WaitForErr("hex request catalog answered", kStartUp)) << run.Err();
  ASSERT_TRUE(run.WaitForErr("hex request auditor answered", kStartUp)) << run.Err();
  EXPECT_THAT(run.Err(), HasSubstr("read-only plugin update discovery complete"));

  const std::vector<nlohmann::json> refused = HexAnswers(agent_.VersionDir("auditor"));
  ASSERT_EQ(refused.size(), 1u);
  // The quotation is left open after the dot: the caller's identity goes on after the plugin name,
  // and only its beginning is fixed.
  EXPECT_THAT(refused[0].at("error").get<std::string>(),
              HasSubstr("unauthorized plugin update discovery caller \"auditor."));
  EXPECT_EQ(refused[0].at("response_hex"), "");

  // The silent repository: the answer comes after the 4 s bound, before the plugin's own 5 s.
  server_->SetRule(std::string(fixtures::kIndexPath), {{"withhold", true}});
  // Written after the rule is set; the other way round the plugin could ask while the index is
  // still served.
  agent_.dir().Write("plugins/actions/1.0.0/silent.go", "");
  ASSERT_TRUE(run.WaitForErr("hex request silent answered", kStartUp)) << run.Err();
  // The index must be served again, so that the missing signature alone decides the third answer.
  server_->ClearRules();
  server_->SetRule(std::string(fixtures::kIndexPath) + ".sig", {{"status", 404}});
  agent_.dir().Write("plugins/actions/1.0.0/unsigned.go", "");
  ASSERT_TRUE(run.WaitForErr("hex request unsigned answered", kStartUp)) << run.Err();

  const std::vector<nlohmann::json> answers = HexAnswers(actions_dir);
  ASSERT_EQ(answers.size(), 3u);
  const v1::PluginUpdateDiscoveryResult catalog = Result(answers[0]);
  EXPECT_EQ(catalog.protocol_version(), "v1");
  EXPECT_EQ(catalog.action_execution_id(), "exec-catalog");
  EXPECT_GT(catalog.checked_at().seconds(), 0);
  EXPECT_EQ(catalog.repository_index_digest(), Sha256(ReadFile(repo_->index())));
  EXPECT_TRUE(catalog.repository_signature_valid());
  EXPECT_FALSE(catalog.has_failure());
  struct Want {
    std::string name;
    v1::PluginUpdateClassification classification;
    std::string current, available;
  };
  // In the order of the names, which the comparison by position below also checks. "auditor" has
  // 1.0.0 installed and 1.1 in the index, hence an update; "nobuild" offers no version because
  // none fits this platform.
  const std::vector<Want> wants = {
      {"actions", v1::PLUGIN_UPDATE_CLASSIFICATION_CURRENT, "1.0.0", "1.0.0"},
      {"auditor", v1::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE, "1.0.0", "1.1"},
      {"baddigest", v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", "1.0"},
      {"broken", v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "", "1.0"},
      {"fresh", v1::PLUGIN_UPDATE_CLASSIFICATION_NOT_INSTALLED, "", "2.0"},
      {"local", v1::PLUGIN_UPDATE_CLASSIFICATION_CATALOG_UNAVAILABLE, "1.0.0", ""},
      {"nobuild", v1::PLUGIN_UPDATE_CLASSIFICATION_PLATFORM_BUILD_UNAVAILABLE, "", ""},
  };
  // Fatal, since the loop below reads the entries by index.
  ASSERT_EQ(catalog.plugins_size(), static_cast<int>(wants.size()));
  for (size_t i = 0; i < wants.size(); ++i) {
    const v1::PluginUpdateStatus& status = catalog.plugins(static_cast<int>(i));
    EXPECT_EQ(status.plugin_name(), wants[i].name);
    EXPECT_EQ(status.classification(), wants[i].classification) << wants[i].name;
    EXPECT_EQ(status.current_version(), wants[i].current) << wants[i].name;
    EXPECT_EQ(status.available_version(), wants[i].available) << wants[i].name;
    EXPECT_EQ(status.platform(), v1::PLATFORM_LINUX) << wants[i].name;
    EXPECT_EQ(status.architecture(), v1::ARCHITECTURE_AMD64) << wants[i].name;
  }
  // Position 4 in the order of `wants`.
  const v1::PluginUpdateStatus& fresh = catalog.plugins(4);
  EXPECT_EQ(fresh.build_identity(), "linux_amd64:fresh/fresh-2.0-linux_amd64.bpkg");
  EXPECT_EQ(fresh.artifact_digest(), Sha256(ReadFile(repo_->package("fresh", "2.0"))));

  struct Evidence {
    std::string execution;
    v1::FailureClassification classification;
    std::string code;
  };
  const Evidence evidence[] = {
      {"exec-silent", v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
       "repository_catalog_unavailable"},
      {"exec-unsigned", v1::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION, "repository_index_invalid"},
  };
  // Answer 0 is the catalog, so evidence 0 belongs to answer 1 (silent) and evidence 1 to answer 2
  // (unsigned).
  for (size_t i = 0; i < 2; ++i) {
    const nlohmann::json& answer = answers[i + 1];
    // A repository failure travels inside a successful reply, with code 0 and no error text,
    // unlike the refusal of "auditor", which is an error of the call.
    const v1::PluginUpdateDiscoveryResult failed = Result(answer);
    EXPECT_EQ(failed.action_execution_id(), evidence[i].execution);
    EXPECT_EQ(failed.failure().classification(), evidence[i].classification);
    EXPECT_EQ(failed.failure().stable_code(), evidence[i].code);
    // The same text for both failures; they are told apart by classification and stable code.
    EXPECT_EQ(failed.failure().redacted_detail(), "trusted plugin catalog could not be verified");
    EXPECT_EQ(failed.plugins_size(), 0);
    EXPECT_FALSE(failed.repository_signature_valid());
    EXPECT_LT(answer.at("elapsed_ms").get<long>(), 5000) << answer.dump();
  }
  // Together with the bound in the loop, the silent answer must take from 4000 to 4999 ms.
  EXPECT_GE(answers[1].at("elapsed_ms").get<long>(), 4000) << "the silent index is given 4 s";

  // Before the agent catches SIGTERM, the signal's default action would kill it and there would be
  // no exit code 0 to see.
  ASSERT_TRUE(run.WaitUntilCaught({SIGTERM}, kStartUp));
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(60s), 0) << run.Err();
}

}  // namespace
}  // namespace belmoric::tests
