/*
 * Runs ExtractBpkg end to end on real archives. Each test describes tar entries as JSON, which
 * Package turns into a compressed archive; Extract or Error unpacks it into Target(), and the test
 * compares the exact message or the files on disk. Exact messages matter because they show which
 * check refused a package, and so the order of the checks. ResetTarget comes before each unpacking
 * that needs a fresh directory, and it also plants the file outside the target that
 * ExpectNothingOutsideTarget inspects afterwards.
 */
#include "internal/shared/bpkg_extract.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"

namespace belmoric::shared {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::StartsWith;

// Global() writes these values into the archive and Extract() passes them as the expected ones, so
// a package built with the defaults passes the identity check.
const ExpectedPackageIdentity kIdentity{"database", "1.4.0", "linux_amd64"};

// Lists the four files that GoodFiles packs beside it, but not manifest.yaml itself, which the
// cross-check accepts unlisted. Changing a name here or there breaks every test that expects
// success.
constexpr std::string_view kManifest = R"(schema_version: 2
plugin_name: database
plugin_version: 1.4.0
platform: linux_amd64
start_mode: autostart
entrypoint: database
provides: [storage]
requires: []
files:
  - {name: database, role: entrypoint}
  - {name: migrate, role: helper}
  - {name: schema.sql, role: data}
  - {name: notes.txt, role: data}
)";

// The header that must lead a package. Passing another identity gives an otherwise good package
// that fails CheckIdentity.
json Global(const ExpectedPackageIdentity& id = kIdentity) {
  return {{"kind", "global"},
          {"records",
           {{"BELMORIC.plugin_name", id.PluginName},
            {"BELMORIC.plugin_version", id.PluginVersion},
            {"BELMORIC.platform", id.Platform}}}};
}

json File(std::string name, std::string data, int mode = 0644) {
  return {{"kind", "file"}, {"name", std::move(name)}, {"data", std::move(data)}, {"mode", mode}};
}

json Dir(std::string name) {
  return {{"kind", "dir"}, {"name", std::move(name)}};
}

// The files of a good package, after its global header.
json GoodFiles(std::string_view manifest = kManifest) {
  // Tests replace and erase entries by position, so the order matters: 1 is the manifest, 4 is
  // schema.sql and 5 is notes.txt. The "./" spellings exercise name cleaning, and the modes differ
  // on purpose from those expected on disk. These six entries are also the base for the count
  // limits.
  return json::array({Dir("./"), File("./manifest.yaml", std::string(manifest)),
                      File("./database", "#!/bin/sh\n", 0644), File("migrate", "m", 0600),
                      File("schema.sql", "create", 0777), File("notes.txt", "n", 0600)});
}

// Takes the list by value, so the caller's entries stay as they were and can be extended again.
json With(json entries, std::initializer_list<json> more) {
  for (const json& entry : more)
    entries.push_back(entry);
  return entries;
}

// Uses lstat so that a link would show its own mode, and keeps the set-id and sticky bits so that
// a test can see whether they got through.
mode_t Mode(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class ExtractTest : public ::testing::Test {
 protected:
  // Modes of new files depend on the umask, so it is pinned to 022, which removes nothing from
  // 0755 or 0644. It belongs to the whole process, hence the restore in TearDown.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  // Builds a package of `entries` (global header first unless `global` is null) at `archive`.
  fs::path Package(const json& entries, std::optional<json> global = Global(),
                   const std::string& zstd_args = "-q", fs::path archive = {}) {
    json all = json::array();
    if (global) all.push_back(*global);
    for (const json& entry : entries)
      all.push_back(entry);
    // The counter keeps archives apart when one test builds several before unpacking them, as the
    // tables of cases do.
    if (archive.empty()) archive = tmp_ / ("package" + std::to_string(count_++) + ".bpkg");
    const fs::path tar = archive.string() + ".tar";
    testing::BuildTar({{"format", "pax"}, {"entries", all}}, tar);
    testing::CompressZstd(tar, archive, zstd_args);
    return archive;
  }

  base::Result<PackageManifest> Extract(const fs::path& archive, const BpkgLimits& limits = {}) {
    return ExtractBpkg(archive.string(), Target().string(), kIdentity, limits);
  }

  // Folds both outcomes into one string, so a single comparison covers expected success and
  // expected failure, and an unexpected result shows up in the test output.
  std::string Error(const fs::path& archive, const BpkgLimits& limits = {}) {
    auto got = Extract(archive, limits);
    if (got) return "<success>";
    return got.error().Message();
  }

  // Nested one level below tmp_ so that an entry climbing out with "../x" would land in "out",
  // where ExpectNothingOutsideTarget lists everything.
  fs::path Target() const { return tmp_ / "out" / "target"; }

  // Nothing but the target directory may appear beside it, and nothing may change outside.
  void ExpectNothingOutsideTarget() {
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(tmp_ / "out")) {
      beside.push_back(entry.path().filename());
    }
    // Demands exactly one name, so this also fails if the target was never created; call it only
    // after an extraction that got past the first entry.
    EXPECT_THAT(beside, ::testing::ElementsAre("target"));
    EXPECT_EQ(testing::ReadFile(tmp_ / "outside" / "secret"), "untouched");
  }

  // Removes "out" completely and does not create the target again: some tests check that it stays
  // absent, and those that need something in it beforehand create it themselves.
  void ResetTarget() {
    fs::remove_all(tmp_ / "out");
    fs::create_directories(tmp_ / "outside");
    testing::WriteFile(tmp_ / "outside" / "secret", "untouched");
  }

  base::testing::TempDir tmp_;
  int count_ = 0;
  mode_t old_umask_ = 0;
};

// Covers the whole successful path: the returned manifest, file contents, final modes and the
// absence of stray files.
TEST_F(ExtractTest, UnpacksAGoodPackage) {
  ResetTarget();
  auto manifest = Extract(Package(GoodFiles()));
  ASSERT_TRUE(manifest) << manifest.error().Message();
  EXPECT_EQ(manifest->PluginName, "database");
  EXPECT_EQ(manifest->Files.size(), 4u);
  EXPECT_EQ(testing::ReadFile(Target() / "database"), "#!/bin/sh\n");
  EXPECT_EQ(testing::ReadFile(Target() / "manifest.yaml"), kManifest);
  struct Want {
    const char* name;
    mode_t mode;
  };
  // Two rules meet here. database (0644) and migrate (0600) reach 0755 through their roles, while
  // schema.sql is plain data and gets 0755 because its 0777 is masked. notes.txt is widened from
  // 0600 to 0644.
  for (const Want& want : {Want{"database", 0755}, Want{"migrate", 0755}, Want{"schema.sql", 0755},
                           Want{"notes.txt", 0644}, Want{"manifest.yaml", 0644}}) {
    EXPECT_EQ(Mode(Target() / want.name), want.mode) << want.name;
  }
  EXPECT_EQ(Mode(Target()), 0755u);
  ExpectNothingOutsideTarget();
}

TEST_F(ExtractTest, SetIdAndStickyBitsNeverReachTheDisk) {
  ResetTarget();
  json entries = GoodFiles();
  // Both entries are data files, so no later chmod hides the result: 07777 masked with 0755 leaves
  // 0755, and 06644 leaves 0644.
  entries[4] = File("schema.sql", "create", 07777);
  entries[5] = File("notes.txt", "n", 06644);
  ASSERT_TRUE(Extract(Package(entries)));
  EXPECT_EQ(Mode(Target() / "schema.sql"), 0755u);
  EXPECT_EQ(Mode(Target() / "notes.txt"), 0644u);
}

TEST_F(ExtractTest, ArchiveInsideTheTargetIsNeitherCheckedNorOverwritten) {
  ResetTarget();
  fs::create_directories(Target());
  const fs::path inside = Target() / "download.bpkg";
  Package(GoodFiles(), Global(), "-q", inside);
  // The archive lies in the target but is not in the manifest. This succeeds because the
  // cross-check looks at the names unpacked, not at the directory's contents.
  ASSERT_TRUE(Extract(inside));

  // An entry that names the archive must not truncate it while it is being read.
  ResetTarget();
  fs::create_directories(Target());
  Package(With(GoodFiles(), {File("download.bpkg", "overwritten")}), Global(), "-q", inside);
  // The content is compared as well as the message, since a truncation before the refusal would
  // give the same error over a ruined archive.
  const std::string before = testing::ReadFile(inside);
  EXPECT_EQ(Error(inside), "create file \"download.bpkg\": open " + inside.string() +
                               ": is the package archive being extracted");
  EXPECT_EQ(testing::ReadFile(inside), before);
}

// Failures up to and including the identity check, which must leave no target directory behind.
TEST_F(ExtractTest, FirstEntryAndIdentity) {
  ResetTarget();
  const fs::path plain = tmp_ / "plain.tar";
  testing::BuildTar({{"entries", GoodFiles()}}, plain);
  // Compressing an empty file gives a valid zstd frame without content, so the failure comes from
  // the missing first tar entry and not from the decoder.
  testing::WriteFile(tmp_ / "empty", "");
  testing::RunOrFail("zstd -q -f -o '" + (tmp_ / "empty.zst").string() + "' '" +
                     (tmp_ / "empty").string() + "'");
  // A record that is absent, rather than wrong, should show up as an empty archive value in the
  // mismatch.
  json no_platform = Global();
  no_platform["records"].erase("BELMORIC.platform");

  struct Case {
    const char* what;
    fs::path archive;
    std::string error;
  };
  // Types are printed as character codes: 53 is '5', a directory, because GoodFiles starts with
  // "./", and 48 is '0', a regular file. The case where name and version both differ shows that
  // the name is reported first.
  const Case cases[] = {
      {"regular file first", Package(GoodFiles(), std::nullopt),
       "expected PAX global header as first entry, got type 53"},
      {"file first", Package(json::array({File("manifest.yaml", "x")}), std::nullopt),
       "expected PAX global header as first entry, got type 48"},
      {"not compressed", plain, "read first tar entry: zstd: Unknown frame descriptor"},
      {"empty stream", tmp_ / "empty.zst", "read first tar entry: EOF"},
      {"missing archive", tmp_ / "absent.bpkg",
       "open bpkg: open " + (tmp_ / "absent.bpkg").string() + ": no such file or directory"},
      {"no platform", Package(GoodFiles(), no_platform),
       R"(PAX platform mismatch: archive="" expected="linux_amd64")"},
      {"name and version differ", Package(GoodFiles(), Global({"db", "9.9", "linux_amd64"})),
       R"(PAX plugin_name mismatch: archive="db" expected="database")"},
      {"version differs", Package(GoodFiles(), Global({"database", "1.4", "linux_amd64"})),
       R"(PAX plugin_version mismatch: archive="1.4" expected="1.4.0")"},
  };
  // No reset between cases is needed, because none of them gets far enough to create the target.
  for (const Case& c : cases) {
    EXPECT_EQ(Error(c.archive), c.error) << c.what;
    // Nothing is created before the first entry has been accepted.
    EXPECT_FALSE(fs::exists(Target())) << c.what;
  }
}

// A window log of 29 asks for 512 MiB, one step above kBpkgWindowLogMax. The decoder refuses the
// frame on the first read, so a lone global header is enough content.
TEST_F(ExtractTest, FrameWindowOverTheLimit) {
  ResetTarget();
  const fs::path tar = tmp_ / "wide.tar";
  const fs::path archive = tmp_ / "wide.bpkg";
  testing::BuildTar({{"entries", json::array({Global()})}}, tar);
  // From a pipe the content size is unknown, so the frame keeps the window it is given.
  testing::RunOrFail("zstd -q --zstd=wlog=29 -c < '" + tar.string() + "' > '" + archive.string() +
                     "'");
  EXPECT_EQ(Error(archive),
            "read first tar entry: zstd: Frame requires too much memory for decoding");
  EXPECT_FALSE(fs::exists(Target()));
}

// Each entry must be refused with its own message and leave nothing outside the target.
TEST_F(ExtractTest, HostileEntries) {
  // With 123 characters this does not fit the 100-byte name field of a tar header, so the archive
  // has to carry it in a GNU long-name header.
  const std::string gnu_long = "../" + std::string(120, 'n');
  struct Case {
    const char* what;
    json entry;
    std::string error;
  };
  // The type numbers are the character codes of tar type flags: 50 is '2', 49 is '1', 51 is '3',
  // 54 is '6' and 83 is 'S'. The last case declares 268435457 bytes, one more than 256 MiB, and
  // has no data, so its message can come only from the declared size.
  const Case cases[] = {
      {"parent", File("../x", "x"), R"(path traversal in tar entry: "../x")"},
      {"climbs past the root", File("a/../../x", "x"),
       R"(path traversal in tar entry: "a/../../x")"},
      {"dots inside a name", File("a..b", "x"), R"(path traversal in tar entry: "a..b")"},
      {"absolute", File("/etc/x", "x"), R"(absolute path in tar entry: "/etc/x")"},
      {"drive prefix", File("C:x", "x"), R"(drive-prefixed path in tar entry: "C:x")"},
      {"PAX path applies to its entry",
       {{"kind", "file"}, {"name", "harmless"}, {"data", "x"}, {"pax", {{"path", "../../escape"}}}},
       R"(path traversal in tar entry: "../../escape")"},
      {"symbolic link",
       {{"kind", "symlink"}, {"name", "link"}, {"target", "/etc"}},
       R"(rejected tar entry type 50 for "link" (only regular files and directories allowed))"},
      {"hard link",
       {{"kind", "hardlink"}, {"name", "hard"}, {"target", "/etc/passwd"}},
       R"(rejected tar entry type 49 for "hard" (only regular files and directories allowed))"},
      {"character device",
       {{"kind", "raw"}, {"name", "tty"}, {"type", "3"}},
       R"(rejected tar entry type 51 for "tty" (only regular files and directories allowed))"},
      {"fifo",
       {{"kind", "raw"}, {"name", "pipe"}, {"type", "6"}},
       R"(rejected tar entry type 54 for "pipe" (only regular files and directories allowed))"},
      {"GNU sparse",
       {{"kind", "raw"}, {"name", "holes"}, {"type", "S"}},
       R"(rejected tar entry type 83 for "holes" (only regular files and directories allowed))"},
      {"completion marker", File("install.complete", ""),
       R"(reserved file name in tar entry: "install.complete")"},
      {"completion marker under another spelling", File("./x/../install.complete", ""),
       R"(reserved file name in tar entry: "./x/../install.complete")"},
      {"declared over the size limit without data",
       {{"kind", "file"}, {"name", "big"}, {"declared_size", 268435457}},
       R"(bpkg entry "big" exceeds max file size (268435456 bytes))"},
  };
  // The hostile entry comes after the good files, so the target is already populated when the
  // refusal happens. Each case starts from an empty one.
  for (const Case& c : cases) {
    ResetTarget();
    EXPECT_EQ(Error(Package(With(GoodFiles(), {c.entry}))), c.error) << c.what;
    ExpectNothingOutsideTarget();
  }

  ResetTarget();
  const fs::path gnu = tmp_ / "gnu.bpkg";
  testing::BuildTar({{"format", "gnu"}, {"entries", json::array({Global(), File(gnu_long, "x")})}},
                    gnu.string() + ".tar");
  testing::CompressZstd(gnu.string() + ".tar", gnu);
  // The message repeats the full long name, which shows that the name check saw the joined name
  // and not the short one in the entry's own header.
  EXPECT_EQ(Error(gnu), "path traversal in tar entry: \"" + gnu_long + "\"");
  ExpectNothingOutsideTarget();

  // Cut at the NUL, this long name would write the manifest.
  ResetTarget();
  // The explicit length of 15 keeps the NUL and the "x" after the 13 characters of
  // "manifest.yaml"; without it the string would end at the NUL and the case would test nothing.
  EXPECT_EQ(
      Error(Package(json::array(
          {{{"kind", "gnu_long"}, {"type", "L"}, {"name", std::string("manifest.yaml\0x", 15)}},
           File("placeholder", "overwritten")}))),
      "read tar entry: invalid tar header");
  EXPECT_FALSE(fs::exists(Target() / "manifest.yaml"));
}

// Forty extended headers of a megabyte of tiny records each, before one file: refused at the
// second, with memory use bounded by the reader's limit rather than by the archive.
TEST_F(ExtractTest, StackedExtendedHeadersStayWithinTheirBudget) {
  ResetTarget();
  const fs::path package =
      Package(json::array({{{"kind", "repeat"},
                            {"count", 40},
                            {"entry", {{"kind", "extended"}, {"filler", 1'000'000}}}},
                           File("manifest.yaml", std::string(kManifest))}));
  std::string error;
  // Forty bodies of a million bytes come to about 40 MB, more than the 32 MiB allowed below, so a
  // reader that kept them all would fail this bound.
  const int64_t growth = testing::PeakMemoryGrowth([&] { error = Error(package); });
  // One body of a million bytes fits under 1048576, so the second one crosses the limit.
  EXPECT_EQ(error,
            "read tar entry: tar: header bodies of one entry exceed the limit of 1048576 bytes");
  EXPECT_LT(growth, int64_t{32} << 20) << growth;
}

TEST_F(ExtractTest, EveryHeaderCountsTowardTheHeaderLimit) {
  // GoodFiles holds six entries; the leading global header is not counted.
  const BpkgLimits limits{.max_headers = 10};
  json globals = json::array();
  for (int i = 0; i < 4; ++i)
    globals.push_back({{"kind", "global"}, {"records", {{"n", std::to_string(i)}}}});
  ResetTarget();
  // Six files and directories plus four global headers make exactly 10, which is still allowed.
  EXPECT_EQ(
      Error(Package(With(GoodFiles(), {globals[0], globals[1], globals[2], globals[3]})), limits),
      "<success>");
  ResetTarget();
  // The extended header and the directory it belongs to add 2, giving 12 against a limit of 10.
  EXPECT_EQ(Error(Package(With(GoodFiles(), {globals[0],
                                             globals[1],
                                             globals[2],
                                             globals[3],
                                             {{"kind", "extended"}, {"records", {{"n", "x"}}}},
                                             Dir("d/")})),
                  limits),
            "bpkg exceeds max header count (10)");
}

// A manifest past the size bound is refused before the parser sees it, within bounded memory.
TEST_F(ExtractTest, OversizedManifestIsRefusedBeforeParsing) {
  ResetTarget();
  std::string manifest(kManifest);
  manifest += "provides:\n";
  // Grows the list past 2 MiB, twice the manifest's bound of 1048576 bytes but far below the limit
  // for one entry, so the extraction itself succeeds and the refusal comes from reading the
  // manifest.
  while (manifest.size() <= (size_t{2} << 20))
    manifest += "- x\n";
  // The other files can be left out because the manifest is read before the cross-check would miss
  // them.
  const fs::path package = Package(json::array({File("manifest.yaml", manifest)}));
  std::string error;
  const int64_t growth = testing::PeakMemoryGrowth([&] { error = Error(package); });
  EXPECT_EQ(error, "parse extracted manifest: read manifest: " +
                       (Target() / "manifest.yaml").string() + " is larger than 1048576 bytes");
  EXPECT_LT(growth, int64_t{32} << 20) << growth;
}

TEST_F(ExtractTest, LinksAlreadyInTheTargetAreNotFollowed) {
  ResetTarget();
  fs::create_directories(Target());
  // A link at the final name is refused by the open of the file itself, which reports ELOOP; the
  // outside file must keep its content.
  fs::create_symlink(tmp_ / "outside" / "secret", Target() / "notes.txt");
  EXPECT_EQ(Error(Package(GoodFiles())), "create file \"notes.txt\": open " +
                                             (Target() / "notes.txt").string() +
                                             ": too many levels of symbolic links");
  ExpectNothingOutsideTarget();

  ResetTarget();
  fs::create_directories(Target());
  fs::create_directory_symlink(tmp_ / "outside", Target() / "sub");
  // Here the link stands where a directory is wanted, and the error reads "not a directory"
  // instead. The directory entry already fails, so the write to sub/secret is never attempted.
  EXPECT_EQ(Error(Package(With(GoodFiles(), {Dir("sub/"), File("sub/secret", "replaced")}))),
            "create dir \"sub/\": mkdir " + (Target() / "sub").string() + ": not a directory");
  ExpectNothingOutsideTarget();
}

// Tests each limit at its exact value, which must pass, and one step above it, which must not.
TEST_F(ExtractTest, EntryCountAndSizeLimits) {
  ResetTarget();
  json hundred = GoodFiles();  // 6 entries
  for (int i = 0; i < 94; ++i)
    hundred.push_back(Dir(fmt::format("d{}/", i)));
  ASSERT_EQ(hundred.size(), 100u);
  // The 94 extra directories are not in the manifest, yet this succeeds, because the cross-check
  // covers files only.
  EXPECT_EQ(Error(Package(hundred)), "<success>");
  ResetTarget();
  EXPECT_EQ(Error(Package(With(hundred, {Dir("one-more/")}))), "bpkg exceeds max file count (100)");

  // Exactly the largest entry passes the limit; the archive then simply lacks its data.
  ResetTarget();
  // 268435456 is exactly 256 MiB. Getting as far as "unexpected EOF" proves that the size check
  // let the entry through.
  EXPECT_EQ(Error(Package(With(
                GoodFiles(), {{{"kind", "file"}, {"name", "big"}, {"declared_size", 268435456}}}))),
            R"(extract file "big": unexpected EOF)");

  const BpkgLimits small{.max_entries = 100, .max_entry_size = 1000, .max_total_size = 1200};
  // The content of GoodFiles: the manifest, "#!/bin/sh\n", "m", "create" and "n".
  const size_t base_size = kManifest.size() + 10 + 1 + 6 + 1;
  // The manifest is the largest of the good files, so a base below 1000 keeps it under the entry
  // limit and leaves a positive length for the filler.
  ASSERT_LT(base_size, 1000u);
  const std::string fill(1200 - base_size, 'f');
  json exact = GoodFiles();
  exact.push_back(Dir("f/"));
  exact.push_back(File("f/fill", fill));
  ResetTarget();
  // Exactly the total: accepted (the file inside a directory then fails the cross-check).
  EXPECT_EQ(Error(Package(exact), small),
            R"(unexpected file in archive: "f/fill" (not in manifest files[]))");
  ResetTarget();
  // One more byte brings the declared total to 1201, and the limit now stops the run before the
  // cross-check can complain about "f/fill".
  EXPECT_EQ(Error(Package(With(exact, {File("f/one", "1")})), small),
            "bpkg exceeds max total extracted size (1200 bytes)");
}

TEST_F(ExtractTest, CrossCheckWithTheManifest) {
  std::string schema1 = std::string(kManifest);
  // 17 is the length of "schema_version: 2", so just the digit changes.
  schema1.replace(schema1.find("schema_version: 2"), 17, "schema_version: 1");
  json missing_manifest = GoodFiles();
  // Position 1 is the manifest and, below, position 5 is notes.txt; both depend on the order in
  // GoodFiles.
  missing_manifest.erase(1);
  json missing_file = GoodFiles();
  missing_file.erase(5);

  struct Case {
    const char* what;
    json entries;
    std::string error;
  };
  const Case cases[] = {
      {"no manifest", missing_manifest,
       "parse extracted manifest: read manifest: open " + (Target() / "manifest.yaml").string() +
           ": no such file or directory"},
      {"schema 1", GoodFiles(schema1), "extracted manifest has schema_version 1, expected 2"},
      {"declared but missing", missing_file,
       R"(manifest references file "notes.txt" but it was not extracted)"},
      {"undeclared", With(GoodFiles(), {File("extra", "x")}),
       R"(unexpected file in archive: "extra" (not in manifest files[]))"},
      {"file inside a directory", With(GoodFiles(), {Dir("sub/"), File("sub/x", "x")}),
       R"(unexpected file in archive: "sub/x" (not in manifest files[]))"},
      {"file without its directory", With(GoodFiles(), {File("sub/x", "x")}),
       "create file \"sub/x\": open " + (Target() / "sub" / "x").string() +
           ": no such file or directory"},
      {"a/../b is written as b", With(GoodFiles(), {File("a/../b", "x")}),
       R"(unexpected file in archive: "b" (not in manifest files[]))"},
  };
  // Without a reset for each case, a manifest left by an earlier one would hide the "no manifest"
  // failure.
  for (const Case& c : cases) {
    ResetTarget();
    EXPECT_EQ(Error(Package(c.entries)), c.error) << c.what;
    ExpectNothingOutsideTarget();
  }
  // Looks at what the last case left behind, since the reset runs at the start of each case. The
  // "a/../b" case must therefore stay at the end of the table.
  EXPECT_TRUE(fs::exists(Target() / "b"));
}

// The set of extracted names holds notes.txt once, so the cross-check passes, while the entry
// counter sees seven entries.
TEST_F(ExtractTest, RepeatedFileIsWrittenTwiceAndCountedTwice) {
  ResetTarget();
  json twice = With(GoodFiles(), {File("notes.txt", "second")});
  const BpkgLimits seven{.max_entries = 7};
  ASSERT_EQ(Error(Package(twice), seven), "<success>");
  // The second entry truncates the file before writing, so its content replaces the first.
  EXPECT_EQ(testing::ReadFile(Target() / "notes.txt"), "second");
  ResetTarget();
  // With a limit of 6 the repeat is the entry that goes over, which shows that counting is by
  // entry and not by distinct name.
  EXPECT_EQ(Error(Package(twice), BpkgLimits{.max_entries = 6}), "bpkg exceeds max file count (6)");
}

}  // namespace
}  // namespace belmoric::shared
