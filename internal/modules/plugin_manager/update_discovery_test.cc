/*
 * Checks update discovery at two levels: the verdict on each plugin, drawn from an index built in
 * the test, and the request handler, which must fetch and verify a signed index before it judges
 * anything. The first fixture has no repository, so its tests pass the index in and use a
 * temporary directory as the store of installed versions. The second shares one repository
 * environment across its suite, while the store, the log records and the clock are new for each
 * test. Faults are set as rules on the shared server and have to be cleared before the next case.
 */
#include "internal/modules/plugin_manager/update_discovery.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <optional>

#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"

namespace belmoric::plugin_manager {
namespace {

namespace v1 = actions::v1;
using namespace std::chrono_literals;

// 64 hex digits, which decode to 32 bytes of 0xaa; the artifact digest is compared with those raw
// bytes.
const std::string kDigestHex(64, 'a');

// Gives a consistent entry: the latest version is also a key of the version table, and the default
// digest is well formed. Cases that need a faulty index pass another digest or overwrite a field
// afterwards.
shared::RepoPlatform Latest(const std::string& version, const std::string& sha = kDigestHex) {
  shared::RepoPlatform platform;
  platform.Latest = version;
  platform.Versions[version] = {.Package = "p/p-" + version + ".bpkg",
                                .SHA256 = sha,
                                .StartMode = "autostart",
                                .Provides = std::vector<std::string>{"p"},
                                .Requires = std::vector<std::string>{}};
  return platform;
}

shared::RepoPlugin OnLinux(shared::RepoPlatform platform) {
  shared::RepoPlugin plugin;
  plugin.Platforms["linux_amd64"] = std::move(platform);
  return plugin;
}

// Checks neither value, so a test can also build requests that parse well and are still refused.
std::string Encode(const std::string& protocol, const std::string& execution) {
  v1::PluginUpdateDiscoveryRequest request;
  request.set_protocol_version(protocol);
  request.set_action_execution_id(execution);
  return request.SerializeAsString();
}

class DiscoverOneTest : public ::testing::Test {
 protected:
  // Writes the text exactly as given, white space included; the cases with a trailing newline or
  // only blanks depend on that.
  void Install(const std::string& name, const std::string& active) const {
    store_.Write(name + "/active.version", active);
  }
  // The null repository is enough here because these tests call only the methods that are handed
  // an index.
  UpdateDiscovery Discovery() const {
    return UpdateDiscovery(nullptr, store_.path().string(),
                           logging::Logger(std::make_shared<logging::testing::RecordingHandler>()));
  }

  base::testing::TempDir store_;
};

TEST_F(DiscoverOneTest, ClassifiesEachPluginOnItsOwn) {
  shared::RepoIndex index;
  index.Plugins["fresh"] = OnLinux(Latest("1.0"));
  // Versions compare by number and not as text: 10 is above 9, so the installed 1.10.0 is ahead of
  // 1.9.5 and counts as current. Compared as text, "1.10.0" would sort first and an update would
  // be reported.
  index.Plugins["ahead"] = OnLinux(Latest("1.9.5"));
  // Missing parts are not filled up with zeros: 1.2.0 counts as newer than the installed 1.2.
  index.Plugins["prefix"] = OnLinux(Latest("1.2.0"));
  index.Plugins["same"] = OnLinux(Latest("2.0"));
  index.Plugins["older"] = OnLinux(Latest("2.0"));
  index.Plugins["empty"] = OnLinux(Latest("1.0"));
  index.Plugins["garbled"] = OnLinux(Latest("1.0"));
  index.Plugins["unreadable"] = OnLinux(Latest("1.0"));
  // The plugin is in the catalog but has no entry for the platform asked about, so the installed
  // version is reported and no available one.
  index.Plugins["nobuild"].Platforms["darwin_arm64"] = Latest("1.0");
  index.Plugins["badlatest"] = OnLinux(Latest("one"));
  index.Plugins["nolatest"] = OnLinux(Latest("1.0"));
  // The latest version now names 1.1 while the table holds only 1.0, so there is no entry to offer
  // and no available version is reported.
  index.Plugins["nolatest"].Platforms["linux_amd64"].Latest = "1.1";
  // 62 hex digits make 31 bytes, one short of a SHA-256 digest.
  index.Plugins["shortdigest"] = OnLinux(Latest("1.0", std::string(62, 'a')));
  // The length is right at 64 characters, but "g" is no hex digit. In both digest cases the
  // available version is still reported, without a digest.
  index.Plugins["nothex"] = OnLinux(Latest("1.0", std::string(63, 'a') + "g"));
  Install("ahead", "1.10.0");
  Install("prefix", "1.2");
  // The newline is trimmed before the comparison, so this equals the catalog's 2.0.
  Install("same", "2.0\n");
  Install("older", "1.9");
  // Only blanks, which trim to nothing. A pointer that exists but is empty counts as an invalid
  // installed version, not as a plugin that is not installed.
  Install("empty", "  \n");
  Install("garbled", "banana");
  // A directory in place of the file makes the read fail even for root, whom permission bits would
  // not stop. The failed read must not pass for "not installed".
  std::filesystem::create_directories(store_ / "unreadable" / "active.version");
  Install("nobuild", "1.0");
  // Installed, yet the expected current version is empty: a fault in the index is reported without
  // the installed version. The same holds for "shortdigest".
  Install("badlatest", "1.0");
  // In the store but not in the index, so only the installed version can be reported.
  Install("local", "3.1");
  Install("shortdigest", "1.0");

  struct Want {
    std::string name;
    v1::PluginUpdateClassification classification;
    std::string current, available;
    // Whether the status must carry the digest and the build identity; left false, the digest must
    // be empty.
    bool artifact = false;
  };
  const std::vector<Want> wants = {
      {"fresh", v1::PLUGIN_UPDATE_CLASSIFICATION_NOT_INSTALLED, "", "1.0", true},
      {"ahead", v1::PLUGIN_UPDATE_CLASSIFICATION_CURRENT, "1.10.0", "1.9.5", true},
      {"prefix", v1::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE, "1.2", "1.2.0", true},
      {"same", v1::PLUGIN_UPDATE_CLASSIFICATION_CURRENT, "2.0", "2.0", true},
      {"older", v1::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE, "1.9", "2.0", true},
      {"empty", v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "", "1.0", true},
      {"garbled", v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "banana", "1.0",
       true},
      {"unreadable", v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID, "", "1.0", true},
      {"nobuild", v1::PLUGIN_UPDATE_CLASSIFICATION_PLATFORM_BUILD_UNAVAILABLE, "1.0", ""},
      {"badlatest", v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", ""},
      {"nolatest", v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", ""},
      {"shortdigest", v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", "1.0"},
      {"nothex", v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID, "", "1.0"},
      {"local", v1::PLUGIN_UPDATE_CLASSIFICATION_CATALOG_UNAVAILABLE, "3.1", ""},
  };
  const UpdateDiscovery discovery = Discovery();
  for (const Want& want : wants) {
    const v1::PluginUpdateStatus got = discovery.discoverOne(
        index, want.name, "linux_amd64", v1::PLATFORM_LINUX, v1::ARCHITECTURE_AMD64);
    EXPECT_EQ(got.plugin_name(), want.name);
    EXPECT_EQ(got.classification(), want.classification) << want.name;
    EXPECT_EQ(got.current_version(), want.current) << want.name;
    EXPECT_EQ(got.available_version(), want.available) << want.name;
    EXPECT_EQ(got.platform(), v1::PLATFORM_LINUX) << want.name;
    EXPECT_EQ(got.architecture(), v1::ARCHITECTURE_AMD64) << want.name;
    if (want.artifact) {
      EXPECT_EQ(got.artifact_digest(), std::string(32, '\xaa')) << want.name;
      // The identity joins the platform key and the package path of the available version, not of
      // the installed one: "ahead" has 1.10.0 installed and gives "linux_amd64:p/p-1.9.5.bpkg".
      EXPECT_EQ(got.build_identity(), "linux_amd64:p/p-" + want.available + ".bpkg") << want.name;
    } else {
      EXPECT_TRUE(got.artifact_digest().empty()) << want.name;
    }
  }
}

// A catalog name that is no plugin name is judged without reading the path it would make.
TEST_F(DiscoverOneTest, ACatalogNameThatIsNoPluginNameNeverReachesTheDisk) {
  base::testing::TempDir outside;
  outside.Write("escape/active.version", "0.1");
  // Joined to the store's path, this name leads to the version file just written outside the
  // store, so a read through it would succeed.
  const std::string escape = std::filesystem::relative(outside / "escape", store_.path()).string();
  // Without a leading ".." the name would stay inside the store and the case would prove nothing.
  ASSERT_TRUE(escape.starts_with("..")) << escape;
  shared::RepoIndex index;
  for (const std::string& name : {escape, std::string("with.dot"), std::string("a b")}) {
    index.Plugins[name] = OnLinux(Latest("1.0"));
  }
  // Gives this name a readable version too, so a lookup by mistake would find 0.1 instead of
  // failing quietly.
  store_.Write("with.dot/active.version", "0.1");
  for (const auto& [name, plugin] : index.Plugins) {
    const auto got = Discovery().discoverOne(index, name, "linux_amd64", v1::PLATFORM_LINUX,
                                             v1::ARCHITECTURE_AMD64);
    EXPECT_EQ(got.classification(), v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID) << name;
    EXPECT_TRUE(got.current_version().empty()) << name;
    EXPECT_TRUE(got.available_version().empty()) << name;
  }
}

// The result joins both sources: "db" is in the catalog and the store but comes once, "alpha"
// comes from the store alone, and a plain file in the store is no plugin.
TEST_F(DiscoverOneTest, ListsCatalogAndStoreByNameEachOnce) {
  shared::RepoIndex index;
  index.Plugins["web"] = OnLinux(Latest("1.0"));
  index.Plugins["Zeta"] = OnLinux(Latest("1.0"));
  index.Plugins["db"] = OnLinux(Latest("1.0"));
  Install("db", "1.0");
  Install("alpha", "0.9");
  store_.Write("not-a-plugin-dir", "a file");
  std::vector<std::string> names;
  for (const auto& status : Discovery().discoverPluginUpdates(index)) {
    names.push_back(status.plugin_name());
  }
  // Byte order, in which capitals sort before small letters, so "Zeta" comes ahead of "alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "db", "web"}));

  // A store directory that does not exist counts as empty: the three catalog plugins are still
  // listed.
  const UpdateDiscovery unlisted(
      nullptr, (store_ / "missing").string(),
      logging::Logger(std::make_shared<logging::testing::RecordingHandler>()));
  EXPECT_EQ(unlisted.discoverPluginUpdates(index).size(), 3u);
}

// The handler against the signed test repository over HTTPS, on simulated time.
class DiscoveryRequestTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Runs once for the suite. Two versions of one plugin make 1.1 the latest and leave 1.0 as an
  // older version for a test to install.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment(
        {{.name = "store", .version = "1.0"}, {.name = "store", .version = "1.1"}});
  }
  static void TearDownTestSuite() { delete env_; }
  // The server outlives each test, so a rule left behind would break the next one.
  void TearDown() override { env_->server().ClearRules(); }

  UpdateDiscovery Discovery(std::optional<RepoSettings> settings = {}) const {
    return UpdateDiscovery(env_->Repository(records_, std::move(settings)), store_.path().string(),
                           logging::Logger(records_), wall_);
  }
  static int IndexRequests() { return env_->server().Requests(std::string(fixtures::kIndexPath)); }
  static std::string SigPath() { return std::string(fixtures::kIndexPath) + ".sig"; }

  // Runs the request on a task of its own, so that the test can advance the clock meanwhile.
  v1::PluginUpdateDiscoveryResult Served(const UpdateDiscovery& discovery) const {
    // The reply must be ok even when the repository fails: such a failure travels inside the
    // result, and only a refused request gives an error reply.
    const core::RpcReply reply =
        discovery.handlePluginUpdateDiscovery("actions.Ab12Cd34", Encode("v1", "exec-7"));
    v1::PluginUpdateDiscoveryResult result;
    EXPECT_TRUE(reply.ok()) << reply.error->Message();
    EXPECT_TRUE(result.ParseFromString(reply.payload));
    EXPECT_EQ(result.protocol_version(), "v1");
    EXPECT_EQ(result.action_execution_id(), "exec-7");
    return result;
  }

  static testing::RepoEnvironment* env_;
  base::testing::TempDir store_;
  // Declared before the wall clock, which is initialized from it; members are built in order of
  // declaration.
  const base::Clock::time_point start_ =
      base::Clock::time_point(std::chrono::seconds(1'800'000'000));
  base::testing::SimulatedWallClock wall_{clock(), start_};
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
};

testing::RepoEnvironment* DiscoveryRequestTest::env_ = nullptr;

TEST_F(DiscoveryRequestTest, RefusesCallersAndRequestsBeforeFetchingAnything) {
  const UpdateDiscovery discovery = Discovery();
  // The server is shared by the suite, so only the difference from this count says anything.
  const int before = IndexRequests();
  struct Case {
    std::string caller, payload, error;
  };
  // A caller is "actions." and one further part without a dot, so the bare word and
  // "actions.Ab.12" are refused. The bytes 0xff 0xff are a varint that never ends and fail to
  // parse. A wrong version, an empty version and an empty execution id share one error.
  const std::vector<Case> cases = {
      {"auditor.Ab12Cd34", Encode("v1", "x"),
       "unauthorized plugin update discovery caller \"auditor.Ab12Cd34\""},
      {"actions", Encode("v1", "x"), "unauthorized plugin update discovery caller \"actions\""},
      {"actions.Ab.12", Encode("v1", "x"),
       "unauthorized plugin update discovery caller \"actions.Ab.12\""},
      {"actions.Ab12Cd34", "\xff\xff",
       "decode plugin update discovery request: "
       "proto: cannot parse invalid wire-format data"},
      {"actions.Ab12Cd34", Encode("v2", "x"), "invalid plugin update discovery request"},
      {"actions.Ab12Cd34", Encode("", "x"), "invalid plugin update discovery request"},
      {"actions.Ab12Cd34", Encode("v1", ""), "invalid plugin update discovery request"},
  };
  for (const Case& c : cases) {
    const core::RpcReply reply = discovery.handlePluginUpdateDiscovery(c.caller, c.payload);
    ASSERT_FALSE(reply.ok()) << c.caller;
    EXPECT_EQ(reply.error->Message(), c.error) << c.caller;
    EXPECT_TRUE(reply.payload.empty());
  }
  EXPECT_EQ(IndexRequests(), before);
}

TEST_F(DiscoveryRequestTest, AnswersWithTheDigestOfTheIndexAsReceived) {
  store_.Write("store/active.version", "1.0");
  const v1::PluginUpdateDiscoveryResult result = Served(Discovery());
  // Hashes the stored bytes themselves; a digest taken over a parsed and rewritten index could
  // differ.
  const std::string index = testing::RepoEnvironment::Read(env_->repo().index());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(index.data(), index.size(), digest, &size, EVP_sha256(), nullptr);
  EXPECT_EQ(result.repository_index_digest(),
            std::string(reinterpret_cast<const char*>(digest), size));
  EXPECT_EQ(result.repository_index_digest().size(), 32u);
  EXPECT_TRUE(result.repository_signature_valid());
  EXPECT_FALSE(result.has_failure());
  // The clock is not advanced in this test, so the check time is exactly the start time.
  EXPECT_EQ(result.checked_at().seconds(), 1'800'000'000);
  // The two versions in the repository belong to one plugin and give one status.
  ASSERT_EQ(result.plugins_size(), 1);
  EXPECT_EQ(result.plugins(0).plugin_name(), "store");
  EXPECT_EQ(result.plugins(0).classification(), v1::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE);
  EXPECT_EQ(result.plugins(0).available_version(), "1.1");
  const auto done = records_->RecordsOf("read-only plugin update discovery complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(done[0], "plugins"), "1");
  EXPECT_EQ(logging::testing::AttrText(done[0], "action_execution_id"), "exec-7");
}

// The evidence follows the step that failed; words in the repository's address or in a library's
// error text do not turn an outage into an integrity violation.
TEST_F(DiscoveryRequestTest, ClassifiesAnUntrustedCatalogByTheStepThatFailed) {
  constexpr auto kUnavailable = v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE;
  constexpr auto kInvalid = v1::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION;
  RepoSettings wordy = env_->Settings();
  // Nothing is served at this address, and its path holds words that a classifier matching on text
  // could take for a signature or parse error.
  wordy.manifest_url = env_->server().Url("/signature/verification/parse repo index.yaml");
  RepoSettings refused_port = env_->Settings();
  refused_port.manifest_url = "https://127.0.0.1:1/signature-verification.yaml";
  RepoSettings keyless = env_->Settings();
  // Without a key the index can be fetched but not verified, which counts as an integrity
  // violation and not as an outage.
  keyless.public_key.reset();
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json rule;
    std::optional<RepoSettings> settings;
    v1::FailureClassification classification;
  };
  // Failing to get the index is an outage. Once the index has arrived, whatever keeps it from
  // being verified is an integrity violation, even a plain 404 for the signature. An empty path
  // sets no rule.
  const std::vector<Case> cases = {
      {"index status", std::string(fixtures::kIndexPath), {{"status", 500}}, {}, kUnavailable},
      {"missing index under a wordy path", "", {}, wordy, kUnavailable},
      {"nothing listens", "", {}, refused_port, kUnavailable},
      {"signature status", SigPath(), {{"status", 404}}, {}, kInvalid},
      {"signature too long", SigPath(), {{"body", std::string(5000, 'x')}}, {}, kInvalid},
      {"index altered", std::string(fixtures::kIndexPath), {{"alter", 40}}, {}, kInvalid},
      {"no key", "", {}, keyless, kInvalid},
  };
  for (const Case& c : cases) {
    // TearDown runs only after the whole test, so each case has to drop the rule of the one
    // before.
    env_->server().ClearRules();
    if (!c.path.empty()) env_->server().SetRule(c.path, c.rule);
    const v1::PluginUpdateDiscoveryResult result = Served(Discovery(c.settings));
    ASSERT_TRUE(result.has_failure()) << c.name;
    EXPECT_EQ(result.failure().classification(), c.classification) << c.name;
    EXPECT_EQ(result.failure().stable_code(), c.classification == kInvalid
                                                  ? "repository_index_invalid"
                                                  : "repository_catalog_unavailable")
        << c.name;
    // The same text for every cause, so neither the repository's address nor a library's message
    // gets into the result.
    EXPECT_EQ(result.failure().redacted_detail(), "trusted plugin catalog could not be verified")
        << c.name;
    // Holds also where the index did arrive: the digest of an unverified index is not passed on.
    EXPECT_TRUE(result.repository_index_digest().empty()) << c.name;
    EXPECT_FALSE(result.repository_signature_valid()) << c.name;
    EXPECT_EQ(result.plugins_size(), 0) << c.name;
  }
  EXPECT_FALSE(records_->Has("read-only plugin update discovery complete"));
}

// A silent repository is given up on after 4 s, before the caller's own 5 s run out: a silent
// index is an outage, a silent signature leaves the index untrusted.
TEST_F(DiscoveryRequestTest, ASilentRepositoryGivesItsEvidenceWithinFourSeconds) {
  struct Case {
    std::string path;
    v1::FailureClassification classification;
  };
  for (const Case& c :
       {Case{std::string(fixtures::kIndexPath), v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE},
        Case{SigPath(), v1::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION}}) {
    env_->server().ClearRules();
    env_->server().SetRule(c.path, {{"withhold", true}});
    const int before = env_->server().Requests(c.path);
    const UpdateDiscovery discovery = Discovery();
    std::optional<v1::PluginUpdateDiscoveryResult> result;
    // Written by the task and read by the test while the task runs, hence atomic; the result
    // itself is read only after the wait for the task.
    std::atomic<bool> answered = false;
    // Declared after the variables the task captures by reference, so it is destroyed before them.
    base::TaskGroup tasks;
    tasks.Go("discover", [&] {
      result = Served(discovery);
      answered = true;
    });
    // Time may move only once the request has arrived; advanced earlier, the clock could pass
    // before the fetch had begun, and the timeout would then not be reached.
    ASSERT_TRUE(env_->server().WaitForRequests(c.path, before + 1)) << c.path;
    // One millisecond short of the limit there must be no answer yet; the next millisecond reaches
    // it, and the task can end.
    Advance(kDiscoveryFetchTimeout - 1ms);
    EXPECT_FALSE(answered) << c.path;
    Advance(1ms);
    tasks.Wait();
    ASSERT_TRUE(result && result->has_failure()) << c.path;
    EXPECT_EQ(result->failure().classification(), c.classification) << c.path;
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
