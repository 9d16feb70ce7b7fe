/*
 * Drives PluginInstaller against a test repository server and a temporary store, covering
 * installs, upgrades, repairs, retries, back-off, refused names and pruning. The server and its
 * parsed index are built once for the suite, while each test has its own store, log recorder and
 * installer. Where an install pauses between attempts, it runs on a second task while the test
 * thread waits for the pause's deadline and then moves the simulated clock. Server rules and
 * request counts outlive a test, so rules are cleared after each one and counts are compared with
 * a number taken earlier in the same test.
 */
#include "internal/modules/plugin_manager/package_install.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <vector>

#include "internal/base/os_error.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/recording_file_system.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/modules/plugin_manager/testing/repo_environment.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Base classes are constructed before members, so simulated time is in place by the time
// installer_ is built.
class PackageInstallTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Two versions of alpha allow upgrades and switches back; beta supplies a second plugin whose
  // name does not match alpha's packages.
  static void SetUpTestSuite() {
    env_ = new testing::RepoEnvironment(
        {{.name = "alpha", .version = "1.0.0", .script = "#!/bin/sh\necho one\n"},
         {.name = "alpha", .version = "1.1.0", .script = "#!/bin/sh\necho two\n"},
         {.name = "beta", .version = "2.0", .start_mode = "on-demand"}});
    // This recorder is a throwaway, so fetching the index adds nothing to the records_ that a test
    // later counts.
    auto catalog = env_->Repository(std::make_shared<logging::testing::RecordingHandler>())
                       ->fetchVerifiedRepoIndex(base::Context::Background());
    ASSERT_TRUE(catalog) << catalog.error().Message();
    catalog_ = new shared::RepoIndex(*catalog);
  }
  static void TearDownTestSuite() {
    // If the fetch assertion ended the setup early, catalog_ is still null, which delete accepts.
    delete catalog_;
    delete env_;
  }
  // The server is shared, so a rule left behind, such as a 404 for alpha 1.1.0, would break
  // whichever test asks for that package next.
  void TearDown() override { env_->server().ClearRules(); }

  // Returns a copy, so a test can change the digest in its entry without touching the shared
  // catalog. A name or version that is not in the catalog throws from at() instead of yielding an
  // empty entry.
  static shared::RepoVersion Entry(const std::string& name, const std::string& version) {
    return catalog_->Plugins.at(name).Platforms.at("linux_amd64").Versions.at(version);
  }
  static std::string PackagePath(const std::string& name, const std::string& version) {
    return "/plugins/" + Entry(name, version).Package;
  }
  // A failed read comes back as its error in angle brackets, so that comparing it with a version
  // fails and prints the reason.
  std::string Pointer(const std::string& name, std::string_view pointer) const {
    auto read = shared::ReadVersionPointer((store_.path() / name).string(), pointer);
    return read ? *read : "<" + read.error().Message() + ">";
  }

  static testing::RepoEnvironment* env_;
  static shared::RepoIndex* catalog_;
  // store_ and records_ must stay declared above installer_: members are initialised in
  // declaration order, and the installer's initialiser reads both.
  base::testing::TempDir store_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  PluginInstaller installer_{store_.path().string(), env_->Repository(records_),
                             logging::Logger(records_)};
};

testing::RepoEnvironment* PackageInstallTest::env_ = nullptr;
shared::RepoIndex* PackageInstallTest::catalog_ = nullptr;

TEST_F(PackageInstallTest, InstallsAndThenUpgradesKeepingThePreviousVersion) {
  ASSERT_TRUE(installer_.installPlugin("alpha", "1.0.0", Entry("alpha", "1.0.0")));
  const fs::path first = store_.path() / "alpha" / "1.0.0";
  EXPECT_TRUE(shared::HasInstallComplete(first.string()));
  EXPECT_EQ(testing::RepoEnvironment::Read(first / "alpha"), "#!/bin/sh\necho one\n");
  // The package file is gone once it has been unpacked, so the version directory does not keep a
  // second copy of the plugin.
  EXPECT_FALSE(fs::exists(first / std::string(kDownloadFileName)));
  EXPECT_EQ(Pointer("alpha", shared::kActiveVersionFile), "1.0.0");
  // A first install replaces no active version, so no previous pointer is written.
  EXPECT_FALSE(fs::exists(store_.path() / "alpha" / std::string(shared::kPreviousVersionFile)));
  EXPECT_TRUE(records_->Has("plugin installed"));

  ASSERT_TRUE(installer_.installPlugin("alpha", "1.1.0", Entry("alpha", "1.1.0")));
  EXPECT_EQ(Pointer("alpha", shared::kActiveVersionFile), "1.1.0");
  EXPECT_EQ(Pointer("alpha", shared::kPreviousVersionFile), "1.0.0");

  // A version already complete is activated without a download.
  const int downloads = env_->server().Requests(PackagePath("alpha", "1.0.0"));
  // Going back swaps the pointers: active 1.1.0 with previous 1.0.0 becomes active 1.0.0 with
  // previous 1.1.0.
  ASSERT_TRUE(installer_.installPlugin("alpha", "1.0.0", Entry("alpha", "1.0.0")));
  EXPECT_EQ(env_->server().Requests(PackagePath("alpha", "1.0.0")), downloads);
  EXPECT_TRUE(records_->Has("plugin version already installed"));
  EXPECT_EQ(Pointer("alpha", shared::kActiveVersionFile), "1.0.0");
  EXPECT_EQ(Pointer("alpha", shared::kPreviousVersionFile), "1.1.0");
  // The switch shows in a log at INFO; activating the version already active is no switch.
  ASSERT_TRUE(installer_.installPlugin("alpha", "1.0.0", Entry("alpha", "1.0.0")));
  // Four installs have run by now, yet one record is expected: the two fresh installs do not log
  // this message, the third switches from 1.1.0 to 1.0.0, and the fourth finds 1.0.0 already
  // active.
  const auto switched = records_->RecordsOf("plugin version activated");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].level, logging::kLevelInfo);
  EXPECT_EQ(logging::testing::AttrText(switched[0], "plugin"), "alpha");
  EXPECT_EQ(logging::testing::AttrText(switched[0], "version"), "1.0.0");
  EXPECT_EQ(logging::testing::AttrText(switched[0], "previous_version"), "1.1.0");
}

TEST_F(PackageInstallTest, EverythingUnpackedReachesTheDiskBeforeTheMarker) {
  const fs::path plugin = store_.path() / "alpha";
  const fs::path dir = plugin / "1.0.0";
  std::vector<std::string> flushed;
  bool marker_before_a_flush = false;
  base::testing::RecordingFileSystem recording;
  // The marker is looked for at every sync, not just at the end, because the finished directory
  // looks the same whichever came first. A marker written before a flush could survive a crash
  // that loses the files it vouches for.
  recording.Observe([&](const std::string& step, const std::string& path) {
    if (step != "sync") return;
    marker_before_a_flush |= fs::exists(dir / "install.complete");
    flushed.push_back(path);
  });
  PluginInstaller installer(store_.path().string(), env_->Repository(records_),
                            logging::Logger(records_), base::Context::Background(), recording);
  ASSERT_TRUE(installer.installPlugin("alpha", "1.0.0", Entry("alpha", "1.0.0")));
  ASSERT_TRUE(shared::HasInstallComplete(dir.string()));
  EXPECT_FALSE(marker_before_a_flush);
  // The recursive walk yields what lies below the version directory but not the directory itself,
  // which is checked separately with its parents. The marker is left out because it is written
  // after the last of these flushes.
  std::set<std::string> unpacked;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "install.complete") unpacked.insert(entry.path().string());
  }
  ASSERT_FALSE(unpacked.empty());
  for (const auto& path : unpacked) {
    EXPECT_NE(std::find(flushed.begin(), flushed.end(), path), flushed.end()) << path;
  }
  // The version directory after its files, then the directories that hold it.
  ASSERT_GE(flushed.size(), unpacked.size() + 3);
  EXPECT_EQ(std::vector(flushed.end() - 3, flushed.end()),
            (std::vector<std::string>{dir.string(), plugin.string(), store_.path().string()}));

  base::testing::RecordingFileSystem failing_fs;
  // With sync failing, the package downloads and unpacks but cannot be made durable, so the
  // install has to be undone after its files are already in place.
  failing_fs.Fail("sync", EIO);
  PluginInstaller failing(store_.path().string(), env_->Repository(records_),
                          logging::Logger(records_), base::Context::Background(), failing_fs);
  auto refused = failing.installPlugin("alpha", "1.1.0", Entry("alpha", "1.1.0"));
  ASSERT_FALSE(refused);
  // A search with rfind from position 0 is a prefix test; the path that failed to sync is left
  // open because the order of the files is not fixed here.
  EXPECT_EQ(refused.error().Message().rfind("sync extracted package: sync ", 0), 0u)
      << refused.error().Message();
  EXPECT_FALSE(fs::exists(plugin / "1.1.0")) << "nothing half-durable is kept";
  // The pointer moves only after the flushes succeed, so the failed upgrade leaves 1.0.0 active.
  EXPECT_EQ(Pointer("alpha", shared::kActiveVersionFile), "1.0.0");
}

TEST_F(PackageInstallTest, ARepairClearsLeftoversAndKeepsBothPointersOnTheVersion) {
  const fs::path dir = store_.path() / "beta" / "2.0";
  // Sets up an interrupted install: the version directory exists with a stray subdirectory and an
  // old download but no completion marker, so it must be installed afresh even though the active
  // pointer already names it.
  fs::create_directories(dir / "partial");
  std::ofstream(dir / std::string(kDownloadFileName)) << "stale";
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "beta").string(),
                                          shared::kActiveVersionFile, "2.0"));
  ASSERT_TRUE(installer_.installPlugin("beta", "2.0", Entry("beta", "2.0")));
  EXPECT_FALSE(fs::exists(dir / "partial"));
  EXPECT_FALSE(fs::exists(dir / std::string(kDownloadFileName)));
  EXPECT_TRUE(shared::HasInstallComplete(dir.string()));
  EXPECT_EQ(Pointer("beta", shared::kActiveVersionFile), "2.0");
  // The version active before the repair was 2.0 itself, so that is what gets recorded as the
  // previous one.
  EXPECT_EQ(Pointer("beta", shared::kPreviousVersionFile), "2.0");
}

// Each attempt fetches the package again; the pauses run on the simulated clock.
TEST_F(PackageInstallTest, ADigestMismatchIsTriedThreeTimesAndLeavesNothing) {
  // A working 1.0.0 is put in place first, to show that the failed upgrade disturbs neither its
  // active pointer nor the absent previous one.
  ASSERT_TRUE(installer_.installPlugin("alpha", "1.0.0", Entry("alpha", "1.0.0")));
  shared::RepoVersion entry = Entry("alpha", "1.1.0");
  const std::string real = entry.SHA256;
  // Has the length and alphabet of a SHA-256 in hex, so it is the comparison with the downloaded
  // bytes that fails and not the form of the digest.
  entry.SHA256 = std::string(64, 'a');
  const std::string path = PackagePath("alpha", "1.1.0");
  const int before = env_->server().Requests(path);
  std::optional<base::Result<>> result;
  base::TaskGroup tasks;
  // The install blocks during its pauses, so it needs a task of its own while this thread moves
  // the clock. The result is read only after Wait() has joined that task.
  tasks.Go("install", [&] { result = installer_.installPlugin("alpha", "1.1.0", entry); });
  const auto start = clock().Now();
  // Seeing the deadline registered shows that the first attempt has ended and its 2 s pause has
  // begun. Moving the clock before that would start the pause from a later time, and the deadlines
  // expected here would no longer fit.
  ASSERT_TRUE(clock().WaitForDeadline(start + 2s));
  EXPECT_EQ(env_->server().Requests(path), before + 1);
  Advance(2s);
  // The second pause is 4 s and starts at start + 2 s, so it ends at start + 6 s. No pause follows
  // the third attempt, which is why Wait() needs no further advance.
  ASSERT_TRUE(clock().WaitForDeadline(start + 6s));
  EXPECT_EQ(env_->server().Requests(path), before + 2);
  Advance(4s);
  tasks.Wait();
  EXPECT_EQ(env_->server().Requests(path), before + 3);
  // Checks first that the task stored a result at all, then that the result is a failure.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().Message(),
            "download plugin package: plugin package download failed after 3 attempts: hash "
            "mismatch: expected " +
                entry.SHA256 + ", got " + real);
  EXPECT_FALSE(fs::exists(store_.path() / "alpha" / "1.1.0"));
  EXPECT_EQ(Pointer("alpha", shared::kActiveVersionFile), "1.0.0");
  EXPECT_FALSE(fs::exists(store_.path() / "alpha" / std::string(shared::kPreviousVersionFile)));
}

// A stalled package ends each attempt at the repository's stall time-out; the attempts and their
// pauses then take 3 x 10 s + 2 s + 4 s, all on the simulated clock.
TEST_F(PackageInstallTest, AStalledPackageEndsEachAttemptAtTheStallTimeOut) {
  const std::string path = PackagePath("alpha", "1.1.0");
  // The rule keeps the package from arriving in full, so the client's own stall time-out is what
  // ends each attempt.
  env_->server().SetRule(path, {{"stall_after", 40}});
  RepoSettings settings = env_->Settings();
  settings.stall_timeout = 10s;
  const PluginInstaller installer(store_.path().string(), env_->Repository(records_, settings),
                                  logging::Logger(records_));
  const int before = env_->server().Requests(path);
  std::optional<base::Result<>> result;
  base::TaskGroup tasks;
  tasks.Go("install",
           [&] { result = installer.installPlugin("alpha", "1.1.0", Entry("alpha", "1.1.0")); });
  const auto start = clock().Now();
  // Each end follows from the one before: the first attempt stalls at 10 s, a 2 s pause and 10 s
  // of stall give 22 s, and a 4 s pause and 10 s more give 36 s.
  for (const auto& [attempt, ends] : {std::pair{1, 10s}, {2, 22s}, {3, 36s}}) {
    // The request must have reached the server before its stall deadline is awaited, which ties
    // the deadline to this attempt and not to the pause before it.
    ASSERT_TRUE(env_->server().WaitForRequests(path, before + attempt)) << attempt;
    ASSERT_TRUE(clock().WaitForDeadline(start + ends)) << attempt;
    clock().AdvanceTo(start + ends);
    // The third attempt is the last, so there is no pause deadline to wait for after it.
    if (attempt < 3) {
      const auto pause = attempt == 1 ? 2s : 4s;
      ASSERT_TRUE(clock().WaitForDeadline(start + ends + pause)) << attempt;
      clock().AdvanceTo(start + ends + pause);
    }
  }
  tasks.Wait();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(base::Is(result->error(), httpclient::ErrStalled));
  EXPECT_EQ(result->error().Message(),
            "download plugin package: plugin package download failed after 3 attempts: Get \"" +
                env_->server().Url(path) +
                "\": no data received for 10s (agent.plugin_download_stall_timeout is 10s)");
  EXPECT_EQ(env_->server().Requests(path), before + 3);
  EXPECT_FALSE(fs::exists(store_.path() / "alpha" / "1.1.0"));
}

// The manager's stop ends a download under way and leaves no attempt to follow it.
TEST_F(PackageInstallTest, TheEndOfTheDownloadContextEndsTheDownloadAndItsRetries) {
  const std::string path = PackagePath("alpha", "1.1.0");
  // The answer is held back, so the download is still under way when the context is cancelled.
  env_->server().SetRule(path, {{"withhold", true}});
  // The context is handed to the installer at construction and not to installPlugin, so cancelling
  // it reaches whatever download this installer is running.
  auto [downloads, stop] = base::WithCancel(base::Context::Background());
  const PluginInstaller installer(store_.path().string(), env_->Repository(records_),
                                  logging::Logger(records_), downloads);
  const int before = env_->server().Requests(path);
  std::optional<base::Result<>> result;
  base::TaskGroup tasks;
  tasks.Go("install",
           [&] { result = installer.installPlugin("alpha", "1.1.0", Entry("alpha", "1.1.0")); });
  // Cancelling only once the request has arrived makes the outcome definite: one attempt was made,
  // which gives "1 of 3" in the message and a request count of before + 1.
  ASSERT_TRUE(env_->server().WaitForRequests(path, before + 1));
  stop();
  tasks.Wait();
  ASSERT_TRUE(result && !*result);
  EXPECT_TRUE(base::Is(result->error(), base::ErrCanceled));
  EXPECT_EQ(result->error().Message(),
            "download plugin package: plugin package download stopped after 1 of 3 attempts: Get "
            "\"" +
                env_->server().Url(path) + "\": context canceled");
  EXPECT_EQ(env_->server().Requests(path), before + 1);
  EXPECT_FALSE(fs::exists(store_.path() / "alpha" / "1.1.0"));
  // Nothing is left waiting on the clock, so neither a retry pause nor a stall timer survived the
  // cancellation.
  EXPECT_EQ(clock().Pending(), 0u);
}

TEST_F(PackageInstallTest, FailedDownloadsAndExtractionsRemoveTheVersionDirectory) {
  const std::string path = PackagePath("alpha", "1.1.0");
  const std::string url = env_->server().Url(path);
  struct Case {
    std::string name;
    std::string plugin;
    nlohmann::json rule;
    std::string error;
  };
  for (const Case& c : {
           Case{"not found",
                "alpha",
                {{"status", 404}},
                "download plugin package: plugin package download failed after 3 attempts: "
                "download failed: HTTP 404 for " +
                    url},
           // The catalog's digest matches, but the package names another plugin.
           Case{"other plugin's package", "gamma", nlohmann::json::object(),
                "extract plugin package: "},
       }) {
    env_->server().ClearRules();
    // The empty object of the second case means no rule, so the server answers with the real
    // package.
    if (!c.rule.empty()) env_->server().SetRule(path, c.rule);
    std::optional<base::Result<>> result;
    base::TaskGroup tasks;
    tasks.Go("install", [&] {
      // Both cases use alpha's entry; only the plugin name differs. For gamma the download passes
      // its digest check and the failure comes later, at extraction.
      result = installer_.installPlugin(c.plugin, "1.1.0", Entry("alpha", "1.1.0"));
    });
    // Only a failed download is retried. The extraction failure returns at once, so waiting for a
    // pause deadline in that case would fail the test.
    if (c.rule.contains("status")) {
      const auto start = clock().Now();
      ASSERT_TRUE(clock().WaitForDeadline(start + 2s)) << c.name;
      Advance(2s);
      ASSERT_TRUE(clock().WaitForDeadline(start + 6s)) << c.name;
      Advance(4s);
    }
    tasks.Wait();
    ASSERT_TRUE(result && !*result) << c.name;
    // A prefix is enough because the extraction case gives only the start of its message, while
    // the 404 case spells out the whole of it.
    EXPECT_TRUE(result->error().Message().starts_with(c.error))
        << c.name << ": " << result->error().Message();
    EXPECT_FALSE(fs::exists(store_.path() / c.plugin / "1.1.0")) << c.name;
  }
}

// Credentials and a token in the repository's URL reach the server and no record or error.
TEST_F(PackageInstallTest, APasswordInTheRepositoryUrlIsNeverShown) {
  const std::string path = PackagePath("alpha", "1.1.0");
  env_->server().SetRule(path, {{"status", 404}});
  RepoSettings settings = env_->Settings();
  const std::string index = settings.manifest_url;
  ASSERT_TRUE(index.starts_with("https://"));
  settings.manifest_url = "https://ops:S3cretPw@" + index.substr(8) + "?token=tok123";
  PluginInstaller installer(store_.path().string(), env_->Repository(records_, settings),
                            logging::Logger(records_));
  std::optional<base::Result<>> result;
  base::TaskGroup tasks;
  tasks.Go("install",
           [&] { result = installer.installPlugin("alpha", "1.1.0", Entry("alpha", "1.1.0")); });
  const auto start = clock().Now();
  ASSERT_TRUE(clock().WaitForDeadline(start + 2s));
  Advance(2s);
  ASSERT_TRUE(clock().WaitForDeadline(start + 6s));
  Advance(4s);
  tasks.Wait();
  ASSERT_TRUE(result && !*result);
  // The user name stays visible, the password is replaced by a fixed mask and the query is gone.
  // The package's address is derived from the index address, which is how the credentials come to
  // be in it.
  const std::string shown = "https://ops:xxxxx@" + env_->server().Url(path).substr(8);
  EXPECT_EQ(result->error().Message(),
            "download plugin package: plugin package download failed after 3 attempts: download "
            "failed: HTTP 404 for " +
                shown);
  const auto downloading = records_->RecordsOf("downloading plugin package");
  // Three attempts are made, but the start of the download is logged once.
  ASSERT_EQ(downloading.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(downloading[0], "url"), shown);
  // Every attribute is searched, since the address could also surface in a record that this test
  // does not name, such as one logged for a retry.
  for (const auto& record : records_->Records()) {
    for (const std::string& attr : logging::testing::AttrTexts(record)) {
      EXPECT_EQ(attr.find("S3cretPw"), std::string::npos) << record.message << ": " << attr;
    }
  }
}

// The progress of a download hears of its chunks and of the total the answer announced.
TEST_F(PackageInstallTest, AFailedInstallWaitsOutItsBackOffUnlessThePackageChanges) {
  // The first failure is followed by a wait of 10 s and the second by one of 20 s.
  auto backoff = std::make_shared<InstallBackoff>(10s, 1h);
  const PluginInstaller installer(store_.path().string(), env_->Repository(records_),
                                  logging::Logger(records_), base::Context::Background(),
                                  base::OsFileSystem(), backoff);
  // A package of another plugin under beta's name: it downloads, and never unpacks as beta.
  const shared::RepoVersion foreign = Entry("alpha", "1.0.0");
  const std::string path = PackagePath("alpha", "1.0.0");
  const int before = env_->server().Requests(path);
  // This can run on the test thread because an extraction failure has no pauses between attempts;
  // the back-off holds later calls and does not block this one.
  auto failed = installer.installPlugin("beta", "2.0", foreign);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("extract plugin package: "));
  const auto scheduled = records_->RecordsOf("plugin install retry scheduled");
  ASSERT_EQ(scheduled.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(scheduled[0], "retry_in"), "10s");
  EXPECT_EQ(logging::testing::AttrText(scheduled[0], "failed_attempts"), "1");

  // A call during the wait returns at once with ErrInstallHeld and repeats the original failure,
  // so the caller still learns the cause. The request count shows that the server was not asked.
  auto held = installer.installPlugin("beta", "2.0", foreign);
  ASSERT_FALSE(held);
  EXPECT_TRUE(base::Is(held.error(), ErrInstallHeld));
  EXPECT_EQ(held.error().Message(),
            "install of beta 2.0 held for 10s (failed attempts: 1): " + failed.error().Message());
  EXPECT_EQ(env_->server().Requests(path), before + 1) << "not downloaded again";

  // Advancing by exactly 10 s is enough: the hold is over at its end time, not just after it.
  Advance(10s);
  ASSERT_FALSE(installer.installPlugin("beta", "2.0", foreign));
  EXPECT_EQ(env_->server().Requests(path), before + 2) << "tried again once the wait is over";
  // Index 1 is the record of the second real failure; the held call in between scheduled nothing,
  // or its record would stand here.
  EXPECT_EQ(logging::testing::AttrText(records_->RecordsOf("plugin install retry scheduled")[1],
                                       "retry_in"),
            "20s");

  // The catalog's own package of beta has another digest: tried at once.
  ASSERT_TRUE(installer.installPlugin("beta", "2.0", Entry("beta", "2.0")));
  EXPECT_EQ(Pointer("beta", shared::kActiveVersionFile), "2.0");
  EXPECT_FALSE(backoff->lastFailure("beta"));
}

TEST_F(PackageInstallTest, ADownloadTellsItsProgressWhatArrivedOfTheAnnouncedTotal) {
  const std::string path = PackagePath("alpha", "1.1.0");
  const std::string url = env_->server().Url(path);
  const std::string package =
      testing::RepoEnvironment::Read(env_->repo().package("alpha", "1.1.0"));
  const std::string destination = (store_.path() / "slow.bpkg").string();
  // The clock stands still during the download, so after the first chunk has been reported no
  // further 5 s pass and exactly one report is expected.
  DownloadProgress progress(logging::Logger(records_), "alpha", "1.1.0", 5s);
  Advance(5s);  // the first chunk to arrive is reported
  ASSERT_TRUE(installer_.downloadFile(url, destination, Entry("alpha", "1.1.0").SHA256, &progress));
  const auto reports = records_->RecordsOf("plugin package download progress");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(reports[0], "plugin"), "alpha");
  // The size of the first chunk is not fixed, so it only has to be above zero. A missing attribute
  // becomes "0" and fails the comparison instead of throwing in stoll.
  EXPECT_GT(std::stoll(logging::testing::AttrText(reports[0], "received_bytes").value_or("0")), 0);
  EXPECT_EQ(logging::testing::AttrText(reports[0], "total_bytes"), std::to_string(package.size()));
}

TEST_F(PackageInstallTest, ADownloadReplacesALeftoverFileAndReportsOneItCannotCreate) {
  const std::string url = env_->server().Url(PackagePath("alpha", "1.1.0"));
  const shared::RepoVersion entry = Entry("alpha", "1.1.0");
  auto contents = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const fs::path fresh = store_.path() / "fresh.bpkg";
  ASSERT_TRUE(installer_.downloadFile(url, fresh.string(), entry.SHA256));
  // A leftover longer than the package: nothing of it may remain.
  const fs::path leftover = store_.path() / "leftover.bpkg";
  // With 4096 bytes more than the package, a write that did not truncate the file would leave a
  // tail of 'z'. The files are compared because a digest taken over the received bytes alone would
  // not notice such a tail.
  std::ofstream(leftover, std::ios::binary) << std::string(fs::file_size(fresh) + 4096, 'z');
  ASSERT_TRUE(installer_.downloadFile(url, leftover.string(), entry.SHA256));
  EXPECT_EQ(contents(leftover), contents(fresh));

  // The parent directory does not exist, and the download must report that instead of creating it.
  const fs::path unreachable = store_.path() / "missing" / "package.bpkg";
  auto failed = installer_.downloadFile(url, unreachable.string(), entry.SHA256);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "open " + unreachable.string() + ": no such file or directory");
  EXPECT_FALSE(fs::exists(unreachable.parent_path()));
}

TEST_F(PackageInstallTest, RefusesUnsafeNamesBeforeTouchingAnyFile) {
  // A sibling of the store, so that "../" and its name, joined to the store's path, lead to a real
  // directory in which damage would show.
  const fs::path outside =
      store_.path().parent_path() / (store_.path().filename().string() + "-victim");
  fs::create_directories(outside / "1.0.0");
  const int before = env_->server().Requests(PackagePath("alpha", "1.0.0"));
  struct Case {
    std::string name, version, error;
  };
  const std::string victim = "../" + outside.filename().string();
  // The first three cases pair a bad name with a good version and the last a good name with a bad
  // version, so each check is seen to refuse on its own.
  for (const Case& c : {
           Case{victim, "1.0.0",
                "unsafe plugin name \"" + victim + "\": invalid plugin instance identity"},
           Case{"", "1.0.0", "unsafe plugin name \"\": invalid plugin instance identity"},
           Case{"alpha/x", "1.0.0",
                "unsafe plugin name \"alpha/x\": invalid plugin instance identity"},
           Case{"alpha", "../../x", "invalid plugin version \"../../x\""},
       }) {
    auto installed = installer_.installPlugin(c.name, c.version, Entry("alpha", "1.0.0"));
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().Message(), c.error);
    // Called directly as well, since it takes its target directory from the caller and must refuse
    // the name itself instead of relying on installPlugin.
    auto downloaded = installer_.downloadVersionToDir(c.name, c.version, Entry("alpha", "1.0.0"),
                                                      (outside / "1.0.0").string());
    ASSERT_FALSE(downloaded) << c.name;
    EXPECT_EQ(downloaded.error().Message(), c.error);
  }
  EXPECT_TRUE(fs::exists(outside / "1.0.0"));
  // Even the cases with a harmless part, such as "alpha", leave no directory behind: the refusal
  // comes before any is created.
  EXPECT_TRUE(fs::is_empty(store_.path()));
  EXPECT_EQ(env_->server().Requests(PackagePath("alpha", "1.0.0")), before);
  // The directory lies outside the temporary store, so nothing else in this test removes it; the
  // same holds for the linked directory in the pruning test.
  fs::remove_all(outside);
}

TEST_F(PackageInstallTest, PruningKeepsTheNewestActiveAndPrevious) {
  // A failed ASSERT returns from this lambda only, so the test carries on with the failure
  // recorded. ASSERT also requires that the lambda return nothing.
  auto make = [&](const std::string& plugin, std::initializer_list<std::string> versions) {
    for (const std::string& version : versions) {
      fs::create_directories(store_.path() / plugin / version);
      ASSERT_TRUE(shared::WriteInstallComplete((store_.path() / plugin / version).string()));
    }
  };
  make("lone", {"1.0", "1.1", "1.2", "1.3", "1.4"});
  make("paired", {"1.0", "1.1", "1.2", "1.3", "1.4"});
  make("unpointed", {"1.0", "1.1", "1.2", "1.3", "1.4"});
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "lone").string(),
                                          shared::kActiveVersionFile, "1.0"));
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "paired").string(),
                                          shared::kActiveVersionFile, "1.0"));
  ASSERT_TRUE(shared::WriteVersionPointer((store_.path() / "paired").string(),
                                          shared::kPreviousVersionFile, "1.1"));
  // A link to a directory elsewhere is no plugin of the store.
  const fs::path elsewhere =
      store_.path().parent_path() / (store_.path().filename().string() + "-linked");
  // The "../" prefix makes the helper build this tree beside the store. Its layout and pointer
  // match "lone", so it would lose 1.1 if the link were followed.
  make("../" + elsewhere.filename().string(), {"1.0", "1.1", "1.2", "1.3", "1.4"});
  ASSERT_TRUE(shared::WriteVersionPointer(elsewhere.string(), shared::kActiveVersionFile, "1.0"));
  fs::create_directory_symlink(elsewhere, store_.path() / "linked");

  // Keeping three retains 1.2, 1.3 and 1.4. In "lone" the active 1.0 stays too, so only 1.1 goes;
  // in "paired" 1.0 and 1.1 are both pointed at, so nothing goes. "unpointed" has no active
  // version on record and is left whole.
  installer_.prunePluginVersions(3);
  auto versions = [&](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      // Counts directories only, because the pointer files lie beside the versions.
      if (entry.is_directory()) names.insert(entry.path().filename().string());
    }
    return names;
  };
  EXPECT_EQ(versions(store_.path() / "lone"), (std::set<std::string>{"1.0", "1.2", "1.3", "1.4"}));
  EXPECT_EQ(versions(store_.path() / "paired"),
            (std::set<std::string>{"1.0", "1.1", "1.2", "1.3", "1.4"}));
  EXPECT_EQ(versions(store_.path() / "unpointed").size(), 5u);
  EXPECT_EQ(versions(elsewhere).size(), 5u);
  const auto pruned = records_->RecordsOf("pruned old plugin versions");
  // Only a plugin that lost a version is logged, so "paired" and "unpointed" add no record.
  ASSERT_EQ(pruned.size(), 1u);
  EXPECT_EQ(logging::testing::AttrText(pruned[0], "plugin"), "lone");
  EXPECT_EQ(logging::testing::AttrText(pruned[0], "removed"), "1");
  fs::remove_all(elsewhere);

  // Pruning works on the store alone, so a null repository is enough here. The absent store shows
  // up as a deferral in the log.
  PluginInstaller missing((store_.path() / "absent").string(), nullptr, logging::Logger(records_));
  missing.prunePluginVersions(3);
  EXPECT_TRUE(records_->Has("plugin version pruning deferred"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
