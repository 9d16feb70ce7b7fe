// The plugin manager inside the real program: a signed repository on 127.0.0.1, packaged test
// plugins installed from it into a temporary store and started as real children, all observed
// through the agent's log, the store's files and the requests the repository saw.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <random>
#include <sstream>

#include "internal/base/base64.h"
#include "internal/shared/version_store.h"
#include "tests/plugin_manager_agent/repo_agent.h"
#include "tests/plugin_runtime/agent_steps.h"

namespace belmoric::tests::plugin_manager_agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugin_runtime::FindRecord;
using plugin_runtime::Registered;
using plugin_runtime::StopsCleanlyOnSigterm;
using ::testing::IsEmpty;

// Ceiling for the long waits below, not an expected duration. Tests that measure time use their
// own clock readings and much tighter bounds.
constexpr auto kStartUp = 60s;
// Message of the record whose error attribute the tests read through ErrorOf. It doubles as the
// sign that the check before autostart failed.
constexpr std::string_view kCheckFailed =
    "initial plugin check failed, continuing with existing plugins";
// Prefix of the expected errors for an index that was fetched but not accepted. These errors are
// compared in full, so the dash and the trailing space count.
constexpr std::string_view kVerification =
    "failed to fetch repo index: repo index verification failed — will not install plugins: ";
constexpr std::string_view kRetryScheduled = "plugin manager operation retry scheduled";
// Must stay above kSignature, which is built from it: globals of one source file are initialised
// in the order of their definitions.
const std::string kIndex(fixtures::kIndexPath);
const std::string kSignature = kIndex + ".sig";

// The instance id the runtime gives a plugin starts with its name and a dot.

std::string PackagePath(const std::string& name, const std::string& version) {
  // For "store" and "1.0" this gives "/plugins/store/store-1.0-linux_amd64.bpkg". The result
  // serves both as the key of a server rule and for counting requests, so it has to equal the path
  // the agent asks for; otherwise a rule would not apply and a count would stay at 0.
  return "/plugins/" + name + "/" + name + "-" + version + "-linux_amd64.bpkg";
}

// The "error" attribute of the first record holding `message`; such records carry it last, before
// the component.
std::string ErrorOf(const std::string& log, std::string_view message) {
  // Only the first matching record is read; a later one with the same message goes unnoticed.
  const std::size_t at = FindRecord(log, {std::string(message)});
  if (at == std::string::npos) return "<no record>";
  // Cuts out the one line. Without a newline after the record the length becomes huge, and substr
  // then stops at the end of the log.
  const std::string line = log.substr(at, log.find('\n', at) - at);
  // Searching for the first " error=" and the last " component=" keeps an error text whole even if
  // it contains either marker itself. The 7 below is the length of " error=".
  const std::size_t start = line.find(" error=");
  const std::size_t end = line.rfind(" component=");
  // The placeholders make a comparison fail with a readable value. Without the order check, end -
  // start - 7 would wrap around to a huge unsigned length.
  if (start == std::string::npos || end == std::string::npos || end < start) return "<no error>";
  return line.substr(start + 7, end - start - 7);
}

// Every path below `dir` whose name holds `part`.
std::vector<std::string> PathsNamed(const fs::path& dir, std::string_view part) {
  // Only the last component of a path is compared, so a file inside a matching directory is not
  // listed unless its own name matches too. Directories are reported as well as files.
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().find(part) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Fractions are kept, so results can be held against bounds such as 1.9. The steady clock does not
// jump when the system time is set.
double SecondsBetween(std::chrono::steady_clock::time_point from,
                      std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

double SecondsSince(std::chrono::steady_clock::time_point from) {
  return SecondsBetween(from, std::chrono::steady_clock::now());
}

// Every line of `log` that holds `text`.
std::vector<std::string> LinesHolding(const std::string& log, std::string_view text) {
  // Lines come back in log order, without their newline. An unterminated last line counts too, so
  // a record still being written may be returned in part.
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The number a record's attribute `key` holds; -1 when the record has none.
int64_t NumberAttr(const std::string& line, const std::string& key) {
  // The leading space keeps a key from matching the tail of a longer one: "bytes" does not find
  // "total_bytes=". The 2 added to the key's length skips that space and the equals sign.
  // std::stoll stops at the first character after the number and throws if there is no number at
  // all.
  const std::size_t at = line.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stoll(line.substr(at + key.size() + 2));
}

// A packaged test plugin whose entrypoint carries `bytes` of comment lines that compress badly,
// after the exec that the shell never returns from: a package that takes seconds at a slow rate.
fixtures::PluginSpec LargeReadyPlugin(const std::string& name, const std::string& version,
                                      std::size_t bytes) {
  // 64 letters, so a random one carries 6 bits in an 8-bit byte and compression can save only
  // about a quarter.
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  fixtures::PluginSpec spec = ReadyPlugin(name, version);
  // The fixed seed yields the same script on each run, which keeps the package's size, and the
  // timing derived from it, repeatable.
  std::mt19937 draw(36);
  // A line is '#', 75 letters and a newline, 77 bytes in all. The loop ends on a whole line, so
  // the total is rounded up: 48 * 1024 = 49152 bytes asked for gives 639 lines, or 49203 bytes.
  for (std::size_t written = 0; written < bytes; written += 77) {
    spec.script += '#';
    for (int i = 0; i < 75; ++i)
      spec.script += kLetters[draw() % kLetters.size()];
    spec.script += '\n';
  }
  return spec;
}

// Covers installing, ordering and starting from an empty store. The tool plugin is in the catalog
// but not in the roster: it has to be installed and given an active version, yet not started.
TEST(PluginManagerAgentTest, FirstInstallStartsTheAutostartPluginsInDependencyOrder) {
  RepoAgent setup;
  fixtures::PluginSpec store = ReadyPlugin("store", "1.0");
  // The capability name is the only link between the two plugins. web does not name store
  // anywhere, so the agent has to find the provider itself.
  store.provides = {"storage"};
  fixtures::PluginSpec web = ReadyPlugin("web", "2.0");
  web.requires_ = {"storage"};
  fixtures::PluginSpec tool = ReadyPlugin("tool", "1.0");
  tool.start_mode = "on-demand";
  setup.repo().Build({store, web, tool});
  // The roster names the dependent first: the order comes from the capabilities.
  setup.Configure({"web", "store"});

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  // A copy, so that the positions compared below all refer to the same text.
  const std::string log = run.Err();
  EXPECT_NE(FindRecord(log, {"computed plugin start order", "requested=[web store]",
                             "ordered=[store web]", "skipped_resolve=0", "skipped_deps=0"}),
            std::string::npos)
      << log;
  const std::size_t store_registered = FindRecord(log, {Registered("store")});
  const std::size_t web_registered = FindRecord(log, {Registered("web")});
  // Both must be found before they are compared: npos is the largest value, so a missing web
  // record would otherwise satisfy the "less than" check.
  ASSERT_NE(store_registered, std::string::npos) << log;
  ASSERT_NE(web_registered, std::string::npos) << log;
  EXPECT_LT(store_registered, web_registered);
  EXPECT_NE(FindRecord(log, {"[INFO] autostart complete", "started=[store web]", "failed_count=0"}),
            std::string::npos);

  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(setup.Pointer("web", shared::kActiveVersionFile), "2.0");
  EXPECT_EQ(setup.Pointer("tool", shared::kActiveVersionFile), "1.0");
  // A previous version is recorded when an upgrade replaces one. A first install replaces nothing,
  // so the file must be absent.
  for (const char* name : {"store", "web", "tool"}) {
    EXPECT_FALSE(fs::exists(setup.Store() / name / shared::kPreviousVersionFile)) << name;
  }
  // The entrypoint writes the steps when it runs: the on-demand plugin never did.
  EXPECT_TRUE(fs::exists(setup.Store() / "web" / "2.0" / "testplugin.script"));
  EXPECT_TRUE(fs::exists(setup.Store() / "tool" / "1.0" / "tool"));
  EXPECT_FALSE(fs::exists(setup.Store() / "tool" / "1.0" / "testplugin.script"));
  EXPECT_EQ(FindRecord(log, {Registered("tool")}), std::string::npos);
  StopsCleanlyOnSigterm(run);
}

// Runs a new agent for each way in which the catalog can fail, from the connection through the
// signature to the parser, and expects the exact error of that stage. The cases share one store,
// which works because none of them may leave anything in it.
TEST(PluginManagerAgentTest, AnIndexThatDoesNotVerifyInstallsNothing) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  // The right signature, only in text form. Serving it shows that the agent takes raw signature
  // bytes and does not decode base64.
  const std::string signature_base64 =
      base::EncodeBase64(ReadFile(setup.repo().index().string() + ".sig"));

  // An index that is no catalog, signed with the repository's own key.
  const fs::path garbage = setup.repo().root() / "plugins" / "garbage.yaml";
  // The list is never closed, which is the parse error expected below. Its signature is valid, so
  // the agent gets past that check and fails in the parser.
  std::ofstream(garbage) << "plugins: [not, a, map\n";
  // Signs the file's content and puts the raw signature beside it under the index's name plus
  // ".sig", where the agent looks for it.
  ASSERT_TRUE(fixtures::RunTool({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                 setup.repo().private_key(), "-in", garbage.string(), "-out",
                                 garbage.string() + ".sig"}));
  // Only this repository's ca_file is used. An agent told to trust that authority cannot build a
  // chain for the certificate of the server it talks to.
  const fixtures::TestRepository stranger(setup.agent().dir().path() / "stranger");

  const std::string bad_signature = std::string(kVerification) +
                                    "repo index signature verification failed — refusing to "
                                    "trust index (key: agent.plugin_repo_public_key)";
  // An empty path sets no rule on the server. The error is the complete attribute, compared for
  // equality, not a part of it.
  struct Case {
    std::string name;
    std::string path;
    nlohmann::json rule;
    std::string index_url;
    std::string ca_file;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one byte of the index changed", kIndex, {{"alter", 40}}, "", "", bad_signature},
      {"signature missing",
       kSignature,
       {{"status", 404}},
       "",
       "",
       "failed to fetch repo index: repo index signature returned HTTP 404 for " +
           setup.server().IndexUrl() + ".sig"},
      {"signature in base64", kSignature, {{"body", signature_base64}}, "", "", bad_signature},
      {"signed, but no catalog",
       "",
       {},
       setup.server().Url("/plugins/garbage.yaml"),
       "",
       std::string(kVerification) +
           "parse repo index: yaml: line 2: end of sequence flow not found"},
      {"certificate of another authority",
       "",
       {},
       "",
       stranger.ca_file(),
       "failed to fetch repo index: download repo index: Get \"" + setup.server().IndexUrl() +
           "\": SSL certificate problem: unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server outlives the cases, so a rule left from the one before would hide the fault this
    // one is about.
    setup.server().ClearRules();
    if (!c.path.empty()) setup.server().SetRule(c.path, c.rule);
    setup.Configure({"store"}, "", c.index_url, c.ca_file);
    // Request counts run on over the cases, hence the value before this run to compare with.
    const int signatures_before = setup.server().Requests(kSignature);
    AgentProcess run = setup.Serve();
    // The check is over by the time this record appears, so its failure can be read from the log
    // without another wait.
    ASSERT_TRUE(run.WaitForErr("listening for autostart.begin events", kStartUp)) << run.Err();
    EXPECT_EQ(ErrorOf(run.Err(), kCheckFailed), c.error);
    EXPECT_EQ(FindRecord(run.Err(), {"repo index verified"}), std::string::npos);
    StopsCleanlyOnSigterm(run);
    // Nothing was installed: the store holds only the lock the agent took on it.
    std::vector<std::string> entries;
    // Not recursive: a plugin directory would show up here by its name, even an empty one. The
    // agent has exited by now, and its lock file stays behind.
    for (const auto& entry : fs::directory_iterator(setup.Store()))
      entries.push_back(entry.path().filename().string());
    EXPECT_THAT(entries, ::testing::ElementsAre("belmoric-agent.lock"));
    // Counted since the server started, so this covers the earlier cases as well.
    EXPECT_EQ(setup.server().Requests(PackagePath("store", "1.0")), 0);
    if (!c.ca_file.empty()) {
      EXPECT_EQ(setup.server().Requests(kSignature), signatures_before)
          << "nothing more is asked of a server no trusted authority vouches for";
    }
  }
}

// The catalog offers 1.1 with a digest that its package does not have, while a complete 1.0 is
// installed and active. The agent must give up on the upgrade and still start 1.0.
TEST(PluginManagerAgentTest, ADigestMismatchIsTriedThreeTimesAndTheOldVersionStaysActive) {
  RepoAgent setup;
  fixtures::PluginSpec tampered = ReadyPlugin("store", "1.1");
  // Has the length of a SHA-256 in hex, so the failure is the mismatch and not a malformed digest.
  // The package itself is left as built; its real digest is the "got" part of the expected error.
  tampered.package_sha256 = std::string(64, '0');
  setup.repo().Build({ReadyPlugin("store", "1.0"), tampered});
  setup.InstallVersion("store", "1.0", true,
                       TestPluginEntrypoint(plugin_runtime::RegisterAndReady("store")));
  setup.SetPointer("store", shared::kActiveVersionFile, "1.0");
  setup.Configure({"store"});

  AgentProcess run = setup.Serve();
  const std::string package = PackagePath("store", "1.1");
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    // The count is cumulative: the wait for attempt 2 ends once the package has been asked for
    // twice.
    ASSERT_TRUE(setup.server().WaitForRequests(package, attempt)) << attempt << run.Err();
    // Taken when the wait returns, slightly after the request itself. The bounds below allow for
    // that: a pause of 2 s may measure from 1.9 s to just under 3 s, one of 4 s from 3.9 s to just
    // under 5 s.
    arrivals.push_back(std::chrono::steady_clock::now());
  }
  // Each attempt downloads in well under a second; the pauses between them are 2 s and 4 s.
  EXPECT_GE(SecondsBetween(arrivals[0], arrivals[1]), 1.9);
  EXPECT_LT(SecondsBetween(arrivals[0], arrivals[1]), 3.0);
  EXPECT_GE(SecondsBetween(arrivals[1], arrivals[2]), 3.9);
  EXPECT_LT(SecondsBetween(arrivals[1], arrivals[2]), 5.0);

  // The plugin starts only after the check has given up, so the log then holds the check's failure
  // too.
  ASSERT_TRUE(run.WaitForErr(Registered("store"), kStartUp)) << run.Err();
  const std::string log = run.Err();
  EXPECT_EQ(ErrorOf(log, kCheckFailed),
            "download plugin package: plugin package download failed after 3 attempts: hash "
            "mismatch: expected " +
                tampered.package_sha256 + ", got " +
                Sha256Hex(ReadFile(setup.repo().package("store", "1.1"))));
  EXPECT_EQ(setup.server().Requests(package), 3);
  // Neither a directory for 1.1 nor a temporary file may remain from the three downloads, and no
  // previous version is recorded because the active one was never switched.
  EXPECT_EQ(setup.Versions("store"), (std::set<std::string>{"1.0"}));
  EXPECT_THAT(PathsNamed(setup.Store(), ".tmp"), IsEmpty());
  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
  EXPECT_EQ(setup.Pointer("store", shared::kPreviousVersionFile), "<none>");
  EXPECT_NE(FindRecord(log, {"autostart: starting plugin", "plugin=store", "version=1.0"}),
            std::string::npos)
      << "the version that was there keeps running";
  StopsCleanlyOnSigterm(run);
}

// Shows that a download ends when data stops arriving and does not wait for the longer time-out of
// an attempt. Each of the three attempts is timed on its own, then the whole series.
TEST(PluginManagerAgentTest, AStalledPackageServerEndsEachAttemptAfterTheStallBound) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  const std::string package = PackagePath("store", "1.0");
  setup.server().SetRule(package, {{"stall_after", 100}});
  setup.Configure({"store"}, "agent.plugin_download_stall_timeout = 2s\n");

  AgentProcess run = setup.Serve();
  // Each attempt from the request the server saw (it stalls at once after 100 bytes) to the
  // attempt's failure: the retry record for the first two, the check's failure for the last.
  std::vector<double> attempts;
  std::chrono::steady_clock::time_point first_request;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(setup.server().WaitForRequests(package, attempt, kStartUp)) << run.Err();
    const auto asked = std::chrono::steady_clock::now();
    // Start of the whole series, which also takes in the pauses between the attempts.
    if (attempt == 1) first_request = asked;
    // The last attempt has no retry record to wait for, as nothing follows it. The retry records
    // are counted because the first one is still in the log during the second attempt.
    const bool ended = attempt < 3 ? run.WaitForErrCount(kRetryScheduled, attempt, kStartUp)
                                   : run.WaitForErr(kCheckFailed, kStartUp);
    ASSERT_TRUE(ended) << attempt << run.Err();
    attempts.push_back(SecondsSince(asked));
  }
  const double install_attempt = SecondsSince(first_request);
  ::testing::Test::RecordProperty("attempt_seconds",
                                  fmt::format("{:.2f}", fmt::join(attempts, " ")));
  ::testing::Test::RecordProperty("install_attempt_seconds",
                                  fmt::format("{:.2f}", install_attempt));
  for (double seconds : attempts) {
    // The stall bound is 2 s; the tenth of a second below it allows for the request being noticed
    // late.
    EXPECT_GE(seconds, 1.9);
    EXPECT_LT(seconds, 6.0) << "the per-attempt time-out is 30 s";
  }
  // Three stalls of 2 s and the pauses of 2 s and 4 s between them.
  EXPECT_GE(install_attempt, 11.8);
  // The sum is 3 * 2 + 2 + 4 = 12 s, and the limit is twice that. Three attempts of 30 s each
  // would come to 96 s with the pauses and fail clearly.
  EXPECT_LT(install_attempt, 24.0);

  const std::string log = run.Err();
  const std::string stalled =
      "Get \"" + setup.server().Url(package) +
      "\": no data received for 2s (agent.plugin_download_stall_timeout is 2s)";
  EXPECT_EQ(ErrorOf(log, kCheckFailed),
            "download plugin package: plugin package download failed after 3 attempts: " + stalled);
  const std::vector<std::string> retries = LinesHolding(log, kRetryScheduled);
  // One record for each pause: after the first and the second attempt, none after the third.
  EXPECT_EQ(retries.size(), 2u) << log;
  for (const std::string& retry : retries)
    EXPECT_NE(retry.find(stalled), std::string::npos) << retry;
  EXPECT_EQ(setup.server().Requests(package), 3);
  EXPECT_TRUE(setup.Versions("store").empty());
  EXPECT_THAT(PathsNamed(setup.Store(), ".tmp"), IsEmpty());
  StopsCleanlyOnSigterm(run);
}

// The counterpart of the stall test: the transfer takes far longer than the 2 s bound but bytes
// keep coming, so it must finish in a single attempt.
TEST(PluginManagerAgentTest, ASlowDownloadReportsItsProgressAtInfoAndOutlastsTheStallBound) {
  RepoAgent setup;
  setup.repo().Build({LargeReadyPlugin("store", "1.0", 48 * 1024)});
  const std::string package = PackagePath("store", "1.0");
  // The size of the compressed package as served, not of the script in it. Dividing by 11 rounds
  // down, so the transfer takes 11 s or slightly more.
  const auto size = static_cast<int64_t>(fs::file_size(setup.repo().package("store", "1.0")));
  // About eleven seconds: progress is due after five and after ten.
  setup.server().SetRule(package, {{"rate", size / 11}});
  setup.Configure({"store"}, "agent.plugin_download_stall_timeout = 2s\n");

  AgentProcess run = setup.Serve();
  // Registration comes after the download, so no further progress record for this package can
  // follow.
  ASSERT_TRUE(run.WaitForErr(Registered("store"), kStartUp)) << run.Err();
  const std::vector<std::string> progress =
      LinesHolding(run.Err(), "plugin package download progress");
  // Recorded ahead of the checks, so that the report holds the lines even when one of them fails.
  for (std::size_t i = 0; i < progress.size(); ++i)
    ::testing::Test::RecordProperty(fmt::format("progress_{}", i + 1), progress[i]);
  // One record is enough here; the number is not fixed, since a record due near the end may or may
  // not be written.
  ASSERT_FALSE(progress.empty()) << run.Err();
  // Starting from 0 and demanding growth rules out a record without any bytes, a repeated value,
  // and also a missing attribute, for which NumberAttr returns -1.
  int64_t before = 0;
  for (const std::string& line : progress) {
    EXPECT_NE(line.find("[INFO] plugin package download progress plugin=store version=1.0 "),
              std::string::npos)
        << line;
    EXPECT_EQ(NumberAttr(line, "total_bytes"), size) << line;
    const int64_t received = NumberAttr(line, "received_bytes");
    EXPECT_GT(received, before) << line;
    // Progress is reported only while the download is under way, so the full size must not appear.
    EXPECT_LT(received, size) << line;
    before = received;
  }
  EXPECT_EQ(setup.server().Requests(package), 1) << "a slow download is no stall";
  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
  StopsCleanlyOnSigterm(run);
}

// The signal arrives while start-up is still waiting for a package. The agent must drop the
// download, skip autostart, and still go through its ordinary shutdown with exit code 0.
TEST(PluginManagerAgentTest, ASigtermDuringAStalledStartUpDownloadRunsTheShutdownSequence) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  const std::string package = PackagePath("store", "1.0");
  setup.server().SetRule(package, {{"stall_after", 100}});
  // Beyond the test's bounds: the download is still stalled when the signal comes.
  setup.Configure({"store"}, "agent.plugin_download_stall_timeout = 600s\n");

  AgentProcess run = setup.Serve();
  // Without this wait the signal could arrive before the download has begun, and the test would
  // cover a different moment.
  ASSERT_TRUE(setup.server().WaitForRequests(package, 1, kStartUp)) << run.Err();
  // A zero time-out means the handler must already be in place; it is not given time to appear.
  EXPECT_TRUE(run.WaitUntilCaught({SIGTERM}, 0ms)) << "taken from the moment serve starts";
  // Read before the signal is sent, so the measured time cannot come out too short.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.Signal(SIGTERM));
  EXPECT_EQ(run.WaitForExit(kStartUp), 0) << run.Err();
  const double stopping = SecondsSince(signalled);
  ::testing::Test::RecordProperty("signal_to_exit_seconds", fmt::format("{:.2f}", stopping));
  EXPECT_LT(stopping, 10.0) << "the download is cancelled, not waited out";

  const std::string log = run.Err();
  // Each record's first position must not lie before that of the record ahead of it, which checks
  // the order of the sequence and not just its presence.
  std::size_t last = 0;
  for (const char* record : {"[INFO] module start-up cancelled, plugin autostart skipped",
                             "[INFO] received os signal, shutting down gracefully",
                             "[INFO] initiating graceful shutdown sequence",
                             "[INFO] belmoric agent shutdown complete"}) {
    const std::size_t at = FindRecord(log, {record});
    EXPECT_NE(at, std::string::npos) << record << "\n" << log;
    // Keeps npos out of `last`; as the largest value it would make the remaining records fail as
    // well.
    if (at == std::string::npos) continue;
    EXPECT_GE(at, last) << record << "\n" << log;
    last = at;
  }
  EXPECT_EQ(FindRecord(log, {"autostart: starting plugin"}), std::string::npos);
  EXPECT_EQ(setup.server().Requests(package), 1) << "no attempt after the stop";
  EXPECT_TRUE(setup.Versions("store").empty());
}

// Redirects the index, then the package, to a plain HTTP server, and finally everything to another
// HTTPS path. Only the last may succeed, which shows that the refusal concerns the scheme and not
// redirects as such.
TEST(PluginManagerAgentTest, AnHttpsRepositoryIsNeverFollowedToPlainHttp) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  // Serves the same repository, so an agent that did follow the redirect would find valid files
  // there. The failure can then come only from the refusal.
  const fixtures::RepoServer plain(setup.repo(), /*tls=*/false);
  const std::string package = PackagePath("store", "1.0");
  // The same files under another path of the HTTPS server, for redirects that stay on https.
  fs::create_directories(setup.repo().root() / "mirror");
  // Copied after Build, so that the signed index and the package are included. The package is then
  // also found at "/mirror/plugins/store/store-1.0-linux_amd64.bpkg".
  fs::copy(setup.repo().root() / "plugins", setup.repo().root() / "mirror" / "plugins",
           fs::copy_options::recursive);
  // Adds up the plain server's requests for the three files. The counts are not reset, so the loop
  // compares two readings.
  const auto asked_in_the_clear = [&] {
    return plain.Requests(kIndex) + plain.Requests(kSignature) + plain.Requests(package);
  };
  const auto refused = [](const std::string& from, const std::string& to) {
    return "Get \"" + from + "\": redirect to \"" + to +
           "\" refused: https is never followed to http";
  };
  // Maps the path asked for to the address it is redirected to; paths without an entry are served
  // as usual.
  struct Case {
    std::string name;
    std::map<std::string, std::string> redirects;
    std::string error;  // empty: the plugin is installed from the redirected copies
  };
  // The order matters: the case that installs the plugin comes last, because the refused ones
  // expect a store without any version of it. A refused package is tried three times like other
  // download failures, so that case also takes the pauses in between.
  const std::vector<Case> cases = {
      {"the index to http",
       {{kIndex, plain.IndexUrl()}},
       "failed to fetch repo index: download repo index: " +
           refused(setup.server().IndexUrl(), plain.IndexUrl())},
      {"the package to http",
       {{package, plain.Url(package)}},
       "download plugin package: plugin package download failed after 3 attempts: " +
           refused(setup.server().Url(package), plain.Url(package))},
      {"everything to another https path",
       {{kIndex, setup.server().Url("/mirror" + kIndex)},
        {kSignature, setup.server().Url("/mirror" + kSignature)},
        {package, setup.server().Url("/mirror" + package)}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup.server().ClearRules();
    for (const auto& [path, to] : c.redirects)
      setup.server().SetRule(path, {{"redirect", to}});
    setup.Configure({"store"});
    const int clear_before = asked_in_the_clear();
    AgentProcess run = setup.Serve();
    ASSERT_TRUE(run.WaitForErr("listening for autostart.begin events", kStartUp)) << run.Err();
    if (c.error.empty()) {
      EXPECT_EQ(FindRecord(run.Err(), {std::string(kCheckFailed)}), std::string::npos) << run.Err();
      EXPECT_TRUE(run.WaitForErr(Registered("store"), kStartUp)) << run.Err();
      EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
      // Shows that the package came by way of the redirect and was downloaded once.
      EXPECT_EQ(setup.server().Requests("/mirror" + package), 1);
    } else {
      EXPECT_EQ(ErrorOf(run.Err(), kCheckFailed), c.error);
      EXPECT_EQ(FindRecord(run.Err(), {Registered("store")}), std::string::npos);
      EXPECT_TRUE(setup.Versions("store").empty());
    }
    StopsCleanlyOnSigterm(run);
    // Read after the agent has stopped, so that a late request would be counted too.
    EXPECT_EQ(asked_in_the_clear(), clear_before) << "nothing is asked for in the clear";
  }
}

// The repository accepts the request for the index but never answers. The agent must stop waiting,
// leave the incomplete version as it is and carry on with start-up, without a second round of
// waiting for the repair.
TEST(PluginManagerAgentTest, ASilentRepositoryDefersTheRepairOfAnIncompleteVersion) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  // The false leaves out the mark of a complete installation, which is checked again at the end of
  // the test.
  setup.InstallVersion("store", "1.0", false);
  setup.SetPointer("store", shared::kActiveVersionFile, "1.0");
  setup.server().SetRule(kIndex, {{"withhold", true}});
  setup.Configure({"store"});

  // The agent's own 10 s start somewhere between this reading and `asked`. Measuring from here
  // gives the lower bound and from there the upper one.
  const auto started = std::chrono::steady_clock::now();
  AgentProcess run = setup.Serve();
  ASSERT_TRUE(setup.server().WaitForRequests(kIndex, 1)) << run.Err();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(run.WaitForErr("incomplete plugin reinstall deferred", kStartUp)) << run.Err();
  const auto deferred = std::chrono::steady_clock::now();
  // The check's 10 s begin after the program started and before the index was asked for.
  EXPECT_GE(SecondsBetween(started, deferred), 10.0);
  EXPECT_LT(SecondsBetween(asked, deferred), 11.5);

  const std::string log = run.Err();
  // The check's deadline ends the wait, and the message also names the stall setting, which this
  // test leaves unconfigured.
  EXPECT_EQ(ErrorOf(log, kCheckFailed),
            "failed to fetch repo index: download repo index: Get \"" + setup.server().IndexUrl() +
                "\": context deadline exceeded while no data was arriving "
                "(agent.plugin_download_stall_timeout is 10s)");
  EXPECT_NE(FindRecord(log, {"[WARN] incomplete plugin reinstall deferred", "plugins=[store]"}),
            std::string::npos)
      << log;
  // The record that the next test expects when a repair does go ahead; here the repair must not
  // even begin.
  EXPECT_EQ(FindRecord(log, {"incomplete plugin installations detected"}), std::string::npos);
  EXPECT_FALSE(shared::HasInstallComplete((setup.Store() / "store" / "1.0").string()));
  EXPECT_EQ(setup.server().Requests(kIndex), 1) << "no second check is attempted";
  StopsCleanlyOnSigterm(run);
}

// The setting turns off the check for upgrades before start-up, but a version that is active and
// incomplete must still be repaired before it is started.
TEST(PluginManagerAgentTest, SkipStillRepairsAnIncompleteVersionWhichThenRuns) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  setup.InstallVersion("store", "1.0", false);
  setup.SetPointer("store", shared::kActiveVersionFile, "1.0");
  setup.Configure({"store"}, "agent.plugin_upgrade_before_start = skip\n");

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("store"), kStartUp)) << run.Err();
  const std::string log = run.Err();
  const std::size_t skipped = FindRecord(log, {"skipping plugin check during startup"});
  const std::size_t detected =
      FindRecord(log, {"[WARN] incomplete plugin installations detected", "plugins=[store]"});
  const std::size_t reinstalled =
      FindRecord(log, {"plugin version matches but install incomplete, reinstalling"});
  // All three must exist before their order is compared, since npos would pass as the later
  // position.
  ASSERT_NE(skipped, std::string::npos) << log;
  ASSERT_NE(detected, std::string::npos) << log;
  ASSERT_NE(reinstalled, std::string::npos) << log;
  EXPECT_LT(skipped, detected);
  EXPECT_LT(detected, reinstalled);
  EXPECT_TRUE(shared::HasInstallComplete((setup.Store() / "store" / "1.0").string()));
  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
  // The repair downloads the package once, although the version is the one already named as
  // active.
  EXPECT_EQ(setup.server().Requests(PackagePath("store", "1.0")), 1);
  StopsCleanlyOnSigterm(run);
}

// After the upgrade six versions exist: 0.9, 1.0, 1.1, 1.2, 1.3 and 1.4. The newest three stay,
// 1.1 stays as the previous version, and 0.9 and 1.0 go, which makes the two removals in the log.
TEST(PluginManagerAgentTest, AnUpgradePrunesToThreeVersionsKeepingActiveAndPrevious) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.4")});
  // An incomplete version takes part in the pruning like the complete ones.
  setup.InstallVersion("store", "0.9", false);
  for (const char* version : {"1.0", "1.1", "1.2", "1.3"}) {
    setup.InstallVersion("store", version, true);
  }
  // Deliberately not the newest installed version: once 1.4 is active, 1.1 becomes the previous
  // one and lies outside the newest three, so only that role can keep it.
  setup.SetPointer("store", shared::kActiveVersionFile, "1.1");
  setup.Configure({"store"});

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr(Registered("store"), kStartUp)) << run.Err();
  EXPECT_NE(FindRecord(run.Err(), {"pruned old plugin versions", "plugin=store", "removed=2"}),
            std::string::npos)
      << run.Err();
  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.4");
  EXPECT_EQ(setup.Pointer("store", shared::kPreviousVersionFile), "1.1");
  // The three newest, and the previous version though it is older.
  EXPECT_EQ(setup.Versions("store"), (std::set<std::string>{"1.1", "1.2", "1.3", "1.4"}));
  StopsCleanlyOnSigterm(run);
}

// Roster names become parts of paths. Names that lead out of the plugin directory must be skipped
// one by one, while the valid plugin between them is still installed and started.
TEST(PluginManagerAgentTest, AnUnsafeRosterNameTouchesNothingOutsideThePluginDirectory) {
  RepoAgent setup;
  setup.repo().Build({ReadyPlugin("store", "1.0")});
  // The second name begins like an ordinary subdirectory and only resolves to "../escape-nested",
  // so looking at the start of a name would not catch it.
  const std::vector<std::string> unsafe = {"../escape", "nested/../../escape-nested"};
  setup.Configure({unsafe[0], "store", unsafe[1]});

  AgentProcess run = setup.Serve();
  ASSERT_TRUE(run.WaitForErr("autostart complete", kStartUp)) << run.Err();
  const std::string log = run.Err();
  EXPECT_NE(
      FindRecord(log, {"computed plugin start order", "ordered=[store]", "skipped_resolve=2"}),
      std::string::npos)
      << log;
  // The log must give the reason for each name, not only the count of two skipped.
  for (const std::string& name : unsafe) {
    EXPECT_NE(FindRecord(log, {"plugin startup selection failure details", "plugin=" + name,
                               "unsafe plugin name"}),
              std::string::npos)
        << name;
  }
  EXPECT_NE(FindRecord(log, {"[INFO] autostart complete", "started=[store]"}), std::string::npos);
  StopsCleanlyOnSigterm(run);
  // Searches the agent's whole temporary directory, since "../escape" would land beside the plugin
  // directory and not in it. The agent has stopped, so the tree does not change during the walk.
  EXPECT_THAT(PathsNamed(setup.agent().dir().path(), "escape"), IsEmpty());
  EXPECT_EQ(setup.Pointer("store", shared::kActiveVersionFile), "1.0");
}

}  // namespace
}  // namespace belmoric::tests::plugin_manager_agent
