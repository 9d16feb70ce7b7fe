/*
 * Checks the fetch and verification of the repository index against a test HTTPS server that holds
 * a signed repository. Per-path rules make the server alter, refuse, replace or withhold a
 * response, and its request counters show what was or was not asked for. Server, rules and
 * counters are shared by the suite, so rules are cleared after each test and counts are compared
 * with a value taken beforehand. Error texts are compared closely, because they are what tells an
 * operator which setting or resource is at fault.
 */
#include "internal/modules/plugin_manager/repo_index_fetch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <optional>

#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"

namespace belmoric::plugin_manager {
namespace {

using namespace std::chrono_literals;

// Written out here instead of taken from the implementation, so a change of the wording shows up
// as a failing test.
constexpr std::string_view kVerification =
    "repo index verification failed — will not install plugins: ";
// What an index the key does not verify is told about the key.
const std::string kKeySetting = " (key: agent.plugin_repo_public_key)";

// The simulated clock lets the silence test pass a 10 s deadline without waiting for it.
class RepoIndexFetchTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  static void SetUpTestSuite() {
    env_ =
        new testing::RepoEnvironment({{.name = "alpha", .version = "1.0.0"},
                                      {.name = "beta", .version = "2.1", .requires_ = {"alpha"}}});
  }
  static void TearDownTestSuite() { delete env_; }
  // The server outlives the test, and a rule left behind would change the responses that the next
  // test gets.
  void TearDown() override { env_->server().ClearRules(); }

  std::shared_ptr<PluginRepository> Repository(std::optional<RepoSettings> settings = {}) {
    return env_->Repository(records_, std::move(settings));
  }
  static std::string IndexUrl() { return env_->server().IndexUrl(); }
  // A bare path, as the server's rules and counters take it, without host or query.
  static std::string SigPath() { return std::string(fixtures::kIndexPath) + ".sig"; }

  static testing::RepoEnvironment* env_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
};

testing::RepoEnvironment* RepoIndexFetchTest::env_ = nullptr;

TEST_F(RepoIndexFetchTest, HandsOutTheVerifiedCatalogAndItsExactBytes) {
  auto got = Repository()->fetchVerifiedRepoIndexEvidence(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  // Compared with the file on disk, since the signature covers these exact bytes and a
  // re-serialised catalog would not do.
  EXPECT_EQ(got->index_bytes, testing::RepoEnvironment::Read(env_->repo().index()));
  ASSERT_EQ(got->catalog.Plugins.size(), 2u);
  auto beta = got->catalog.LatestVersionInfo("beta", "linux_amd64");
  ASSERT_TRUE(beta) << beta.error().Message();
  EXPECT_EQ(beta->Version, "2.1");
  // The package is named relative to the directory of the index, not as a full URL.
  EXPECT_EQ(beta->Entry.Package, "beta/beta-2.1-linux_amd64.bpkg");
  const auto verified = records_->RecordsOf("repo index verified");
  ASSERT_EQ(verified.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(verified[0], "plugins"), "2");
}

// A repository that hands out its index under a signed link: the signature sits beside the index
// under the same query, its path the index's with ".sig".
TEST_F(RepoIndexFetchTest, TheSignatureOfAnIndexUrlWithAQueryIsAskedForBesideTheIndex) {
  RepoSettings settings = env_->Settings();
  settings.manifest_url = IndexUrl() + "?token=tok123";
  // Earlier tests have fetched the signature too, so only the difference is meaningful. The count
  // is taken by path and rises by one although the request carries a query.
  const int signatures = env_->server().Requests(SigPath());
  auto got = Repository(settings)->fetchVerifiedRepoIndex(base::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Plugins.size(), 2u);
  EXPECT_EQ(env_->server().Requests(SigPath()), signatures + 1);
}

TEST_F(RepoIndexFetchTest, RefusesWhatDoesNotVerifyOrArrive) {
  const std::string signature =
      testing::RepoEnvironment::Read(env_->repo().index().string() + ".sig");
  // Base64 needs four characters for each started group of three bytes; a 64-byte signature, for
  // example, gives ((64 + 2) / 3) * 4 = 88. EVP_EncodeBlock also writes a terminating NUL, which
  // falls on the string's own terminator.
  std::string base64(((signature.size() + 2) / 3) * 4, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()),
                  reinterpret_cast<const unsigned char*>(signature.data()),
                  static_cast<int>(signature.size()));
  const std::string bad_signature =
      "repo index signature verification failed — refusing to trust index";
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json rule;
    std::string error;
  };
  // Only the two cases where a signature arrived and did not verify mention the key setting; a
  // resource that is missing or too long says nothing about the key. The 5000 characters exceed
  // the 4096-byte limit for signatures, so that body is refused while it is being read.
  const std::vector<Case> cases = {
      {"one byte of the index changed",
       std::string(fixtures::kIndexPath),
       {{"alter", 40}},
       std::string(kVerification) + bad_signature + kKeySetting},
      {"signature missing",
       SigPath(),
       {{"status", 404}},
       "repo index signature returned HTTP 404 for " + IndexUrl() + ".sig"},
      {"signature in base64",
       SigPath(),
       {{"body", base64}},
       std::string(kVerification) + bad_signature + kKeySetting},
      {"signature too long",
       SigPath(),
       {{"body", std::string(5000, 'x')}},
       "read repo index signature: response body exceeds 4096 bytes"},
      {"index missing",
       std::string(fixtures::kIndexPath),
       {{"status", 500}},
       "repo index returned HTTP 500 for " + IndexUrl()},
      {"index not found",
       std::string(fixtures::kIndexPath),
       {{"status", 404}},
       "repo index returned HTTP 404 for " + IndexUrl()},
  };
  for (const Case& c : cases) {
    // Without this the rule of the previous case would still apply, and its failure could hide the
    // one under test.
    env_->server().ClearRules();
    env_->server().SetRule(c.path, c.rule);
    auto got = Repository()->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
  }
  // The cases share one log handler, so this covers all of them: no refused index was reported as
  // verified.
  EXPECT_FALSE(records_->Has("repo index verified"));
}

// A password and a token in the index URL reach the server and no error: each URL an error names
// shows its user, "xxxxx" for the password and for each value of the query.
TEST_F(RepoIndexFetchTest, APasswordOrTokenInTheIndexUrlIsNeverShown) {
  const std::string index = IndexUrl();
  ASSERT_TRUE(index.starts_with("https://"));
  const std::string hidden = "https://ops:xxxxx@" + index.substr(8);
  RepoSettings settings = env_->Settings();
  // The real URL with credentials and a token added; `hidden` above is the form in which an error
  // may show it.
  settings.manifest_url = "https://ops:S3cretPw@" + index.substr(8) + "?token=tok123";
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json rule;
    std::string ca_file;
    std::string error;
  };
  // A second repository with an authority of its own. Its CA file does not vouch for the running
  // server, so the TLS handshake fails.
  fixtures::TestRepository other(env_->dir().path() / "other-authority");
  // In the signature case `.sig` stands before the query, since it is added to the path and not to
  // the end of the URL. The last case has no path and needs no rule, because the connection fails
  // before a response.
  const std::vector<Case> cases = {
      {"index not found",
       std::string(fixtures::kIndexPath),
       {{"status", 404}},
       "",
       "repo index returned HTTP 404 for " + hidden + "?token=xxxxx"},
      {"signature not found",
       SigPath(),
       {{"status", 404}},
       "",
       "repo index signature returned HTTP 404 for " + hidden + ".sig?token=xxxxx"},
      {"a server no trusted authority vouches for",
       "",
       {},
       other.ca_file(),
       "download repo index: Get \"" + hidden + "?token=xxxxx\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->server().ClearRules();
    if (!c.path.empty()) env_->server().SetRule(c.path, c.rule);
    RepoSettings used = settings;
    if (!c.ca_file.empty()) used.ca_file = c.ca_file;
    auto got = Repository(used)->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_FALSE(got);
    // Only the beginning is compared, because the last case ends in the TLS error's own wording.
    // The two searches below therefore go through the whole message for the password and the
    // token.
    EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    EXPECT_EQ(got.error().Message().find("S3cretPw"), std::string::npos);
    EXPECT_EQ(got.error().Message().find("tok123"), std::string::npos);
  }
}

// A signature that verifies over bytes that are no catalog still yields no catalog.
TEST_F(RepoIndexFetchTest, RefusesASignedIndexThatIsNoCatalog) {
  // Placed under the served directory, so it can be fetched like a real index.
  const std::filesystem::path garbage = env_->repo().root() / "plugins" / "garbage.yaml";
  std::ofstream(garbage) << "plugins: [not, a, map\n";
  // Signs the file with the repository's own key, so the signature check succeeds and the refusal
  // can only come from parsing. The `-rawin` option signs the content itself and not a digest
  // prepared beforehand.
  fixtures::RunTool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                     env_->repo().private_key(), "-in", garbage.string(), "-out",
                     garbage.string() + ".sig"});
  RepoSettings settings = env_->Settings();
  settings.manifest_url = env_->server().Url("/plugins/garbage.yaml");
  auto got = Repository(settings)->fetchVerifiedRepoIndex(base::Context::Background());
  ASSERT_FALSE(got);
  // A parse failure still counts as failed verification, but the cause named is the parse and not
  // the signature.
  EXPECT_TRUE(got.error().Message().starts_with(std::string(kVerification) + "parse repo index: "))
      << got.error().Message();
}

// The client trusts another authority's CA file only, so the index download fails during the
// connection. The unchanged signature count shows that the fetch ended there.
TEST_F(RepoIndexFetchTest, ANameNoTrustedAuthorityVouchesForIsNeverRead) {
  fixtures::TestRepository other(env_->dir().path() / "other");
  RepoSettings settings = env_->Settings();
  settings.ca_file = other.ca_file();
  const int before = env_->server().Requests(SigPath());
  auto got = Repository(settings)->fetchVerifiedRepoIndex(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(
      got.error().Message().starts_with("download repo index: Get \"" + IndexUrl() + "\": "))
      << got.error().Message();
  EXPECT_EQ(env_->server().Requests(SigPath()), before);
}

TEST_F(RepoIndexFetchTest, WithoutAKeyEveryIndexIsRefusedUnfetched) {
  RepoSettings settings = env_->Settings();
  // With no key the refusal comes before the first request, which the unchanged index count below
  // confirms.
  settings.public_key.reset();
  const int before = env_->server().Requests(std::string(fixtures::kIndexPath));
  auto got = Repository(settings)->fetchVerifiedRepoIndex(base::Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            std::string(kVerification) + "no valid repository public key configured" + kKeySetting);
  EXPECT_EQ(env_->server().Requests(std::string(fixtures::kIndexPath)), before);

  // A key of the right size that did not sign the index.
  settings.public_key = RepoPublicKey{};
  settings.public_key->fill(7);
  auto wrong = Repository(settings)->fetchVerifiedRepoIndex(base::Context::Background());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), std::string(kVerification) +
                                         "repo index signature verification failed — refusing "
                                         "to trust index" +
                                         kKeySetting);
}

// A repository that accepts the request and then sends nothing. What ends the fetch is named: the
// caller's deadline, and the stall setting with its value when the server had sent nothing; a
// fetch the caller cancels (the agent stopping) is only that, whatever the stall time-out.
TEST_F(RepoIndexFetchTest, ASilentRepositoryEndsNamingWhatEndedIt) {
  struct Case {
    std::chrono::nanoseconds stall_timeout;
    // How far the clock goes: the first of the two limits; none when the caller cancels.
    std::chrono::nanoseconds silence;
    std::string cause;
    bool stalled;
  };
  // Each case runs under a 10 s deadline. A stall time-out of 0 s leaves the deadline as the only
  // limit, and no setting is named. At 10 s both limits fall together, and at 30 s the deadline
  // comes first, yet both name the setting because nothing had arrived. At 4 s the stall ends the
  // fetch before the deadline. The last case is cancelled without moving the clock.
  const std::vector<Case> cases = {
      {0s, 10s, "context deadline exceeded", false},
      {10s, 10s,
       "context deadline exceeded while no data was arriving "
       "(agent.plugin_download_stall_timeout is 10s)",
       true},
      {30s, 10s,
       "context deadline exceeded while no data was arriving "
       "(agent.plugin_download_stall_timeout is 30s)",
       true},
      {4s, 4s, "no data received for 4s (agent.plugin_download_stall_timeout is 4s)", true},
      {10s, 0s, "context canceled", false},
  };
  // Set once for the whole loop: the server takes each request and sends nothing back.
  env_->server().SetRule(std::string(fixtures::kIndexPath), {{"withhold", true}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    RepoSettings settings = env_->Settings();
    settings.stall_timeout = c.stall_timeout;
    auto repository = Repository(settings);
    const int before = env_->server().Requests(std::string(fixtures::kIndexPath));
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    std::optional<base::Result<shared::RepoIndex>> got;
    base::TaskGroup tasks;
    // Runs in a task because the fetch blocks until this thread moves the clock or cancels. The
    // task writes `got`, which may be read only after Wait().
    tasks.Go("fetch", [&, ctx = ctx] { got = repository->fetchVerifiedRepoIndex(ctx); });
    // The request has to have reached the server first; otherwise the clock could move, or the
    // cancel arrive, before the fetch is waiting for data.
    ASSERT_TRUE(env_->server().WaitForRequests(std::string(fixtures::kIndexPath), before + 1));
    if (c.silence == 0s) {
      cancel();
    } else {
      Advance(c.silence);
    }
    tasks.Wait();
    ASSERT_TRUE(got && !*got);
    // The expected kind follows from `silence`: 10 s means the deadline ended the fetch, 0 s means
    // the caller did, and 4 s is neither, only a stall. The stall is checked separately because it
    // can accompany the deadline.
    EXPECT_EQ(base::Is(got->error(), base::ErrDeadlineExceeded), c.silence == 10s);
    EXPECT_EQ(base::Is(got->error(), base::ErrCanceled), c.silence == 0s);
    EXPECT_EQ(base::Is(got->error(), httpclient::ErrStalled), c.stalled);
    EXPECT_EQ(got->error().Message(),
              "download repo index: Get \"" + IndexUrl() + "\": " + c.cause);
  }
}

// The port is kept, the query is dropped, an index at the root gives the bare root, and text that
// is no URL comes back unchanged.
TEST(RepoBaseURL, CutsTheIndexPathAfterItsLastSlash) {
  struct Case {
    std::string index, base;
  };
  for (const Case& c : {
           Case{"https://repo.example/a/b/index.yaml", "https://repo.example/a/b/"},
           Case{"https://repo.example:8443/plugins/belmoric-repo-index.yaml?x=1",
                "https://repo.example:8443/plugins/"},
           Case{"https://repo.example/index.yaml", "https://repo.example/"},
           Case{"not a url", "not a url"},
       }) {
    // Neither a key nor a server is needed, since the base URL is worked out from the setting
    // alone.
    PluginRepository repository(
        {.manifest_url = c.index, .public_key = {}, .ca_file = {}},
        logging::Logger(std::make_shared<logging::testing::RecordingHandler>()));
    EXPECT_EQ(repository.repoBaseURL(), c.base) << c.index;
  }
}

}  // namespace
}  // namespace belmoric::plugin_manager
