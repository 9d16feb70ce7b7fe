/*
 * Runs crashCapture on a temporary directory with a fixed clock and recording loggers, then
 * compares the files left behind with the records logged. Tests feed lines through consume, whose
 * result shows whether the capture took the line, and call finish where the stream would end.
 * Failure cases give it a directory it must refuse or cannot create. The name matcher that decides
 * what pruning may delete has a table test of its own.
 */
#include "internal/modules/plugin_runtime/output/crash_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <set>
#include <string>

#include "internal/base/testing/manual_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/modules/plugin_runtime/output/testing/output_test_support.h"

namespace belmoric::plugin_runtime {
namespace {

using base::testing::TempDir;
using testing::AttrAs;
using testing::AttrKeys;
using ::testing::ElementsAre;
using testing::RecordingLoggers;

class CrashCaptureTest : public ::testing::Test {
 protected:
  // Reports and re-logged lines share one root logger, so a test can check their order in a single
  // list. The capture keeps a pointer to `clock_` and must not outlive the fixture.
  crashCapture MakeCapture(const std::string& plugin_name, std::string dir = {}) {
    return crashCapture(CrashCaptureSettings{.dump_dir = dir.empty() ? dump_dir_ : dir,
                                             .plugin_name = plugin_name,
                                             .plugin_id = plugin_name + ".inst0001",
                                             .root_logger = loggers_.root,
                                             .report_logger = loggers_.root,
                                             .module_logger = loggers_.module,
                                             .wall_clock = &clock_});
  }

  // Lists every entry, not only those named like dumps. A directory that was never made counts as
  // empty, where directory_iterator would throw.
  std::set<std::string> Dumps() const {
    struct stat info {};
    if (::stat(dump_dir_.c_str(), &info) != 0) return {};
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dump_dir_))
      names.insert(entry.path().filename().string());
    return names;
  }

  std::string Read(const std::string& name) const { return scratch_.Read("dumps/" + name); }

  // A dump of `plugin` as an earlier crash left it, modified `age` seconds ago.
  std::string PlantDump(const std::string& plugin, const std::string& random, int age) {
    std::string name = plugin + "-20240101T000000Z-" + random + ".dump";
    // The mode is set afterwards because creation is subject to the umask, and a directory open to
    // group or others would make the capture fail.
    std::filesystem::create_directories(dump_dir_);
    ::chmod(dump_dir_.c_str(), 0700);
    std::string path = scratch_.Write("dumps/" + name, "old\n", 0600);
    struct utimbuf times {};
    // Pruning goes by modification time, and these names all carry the same stamp, so the age has
    // to be set on the file.
    times.actime = times.modtime = ::time(nullptr) - age;
    ::utime(path.c_str(), &times);
    return name;
  }

  // Declared before `dump_dir_`, whose initializer uses it.
  TempDir scratch_;
  std::string dump_dir_ = scratch_.File("dumps");
  // 2025-01-02T03:04:05Z
  const base::testing::ManualWallClock clock_{
      base::Clock::time_point(std::chrono::seconds(1735787045))};
  RecordingLoggers loggers_;
};

TEST_F(CrashCaptureTest, CrashLinesUpToTheEndGoIntoOneDump) {
  crashCapture capture = MakeCapture("db/x");
  EXPECT_FALSE(capture.consume("starting up"));
  // Contains "panic:" but is JSON, so it must not open a dump.
  EXPECT_FALSE(capture.consume(R"({"msg":"panic: not a crash, a JSON line"})"));
  EXPECT_TRUE(capture.consume("panic: boom"));
  EXPECT_TRUE(capture.consume("goroutine 1 [running]:"));
  EXPECT_TRUE(capture.consume("main.main()"));
  EXPECT_TRUE(capture.consume("\t/src/main.go:9 +0x1d"));
  capture.finish();
  EXPECT_FALSE(capture.capturing());

  std::set<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  // The file name has the slash replaced, while the `component` attribute below keeps the plugin's
  // name as given.
  const std::string name = *dumps.begin();
  // Sanitized name, the fixed clock's UTC time, then a random part of letters and digits.
  EXPECT_EQ(name.substr(0, 22), "db_x-20250102T030405Z-");
  EXPECT_TRUE(isDumpFileOf(name, "db_x")) << name;
  EXPECT_EQ(Read(name),
            "panic: boom\ngoroutine 1 [running]:\nmain.main()\n\t/src/main.go:9 +0x1d\n");
  EXPECT_EQ(scratch_.Mode("dumps/" + name), 0600u);
  EXPECT_EQ(scratch_.Mode("dumps"), 0700u);

  auto crashed = loggers_.root_output->WithMessage("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(crashed[0].level, logging::kLevelError);
  EXPECT_THAT(AttrKeys(crashed[0].attrs),
              ElementsAre("component", "plugin_id", "dump_path", "dump_lines", "crash_dump"));
  EXPECT_EQ(AttrAs<std::string>(crashed[0].attrs, "component"), "db/x");
  EXPECT_EQ(AttrAs<std::string>(crashed[0].attrs, "plugin_id"), "db/x.inst0001");
  EXPECT_EQ(AttrAs<std::string>(crashed[0].attrs, "dump_path"), dump_dir_ + "/" + name);
  EXPECT_EQ(AttrAs<std::uint64_t>(crashed[0].attrs, "dump_lines"), 4u);
  EXPECT_EQ(AttrAs<bool>(crashed[0].attrs, "crash_dump"), true);

  auto reason = loggers_.module_output->WithMessage("plugin crash reason");
  ASSERT_EQ(reason.size(), 1u);
  EXPECT_EQ(reason[0].level, logging::kLevelDebug);
  EXPECT_EQ(AttrAs<std::string>(reason[0].attrs, "reason"), "panic: boom");
}

TEST_F(CrashCaptureTest, DumpAndDirectoryArePrivateWhateverTheUmask) {
  // Under 0277 a directory made with 0700 would end up 0500 and a file made with 0600 would end up
  // 0400, so the modes asked for at creation are not enough. Under 0 nothing is taken away.
  for (mode_t mask : {mode_t{0}, mode_t{0277}}) {
    std::string dir = scratch_.File("umask-" + std::to_string(mask));
    // The umask belongs to the whole process. It is restored before the ASSERT, which would leave
    // the function on failure with the mask still set.
    mode_t saved = ::umask(mask);
    crashCapture capture = MakeCapture("db", dir);
    bool taken = capture.consume("panic: boom");
    capture.finish();
    ::umask(saved);
    ASSERT_TRUE(taken) << "umask " << mask;

    EXPECT_EQ(scratch_.Mode("umask-" + std::to_string(mask)), 0700u) << "umask " << mask;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      EXPECT_EQ(
          scratch_.Mode("umask-" + std::to_string(mask) + "/" + entry.path().filename().string()),
          0600u)
          << "umask " << mask;
    }
  }
}

TEST_F(CrashCaptureTest, AJSONLineEndsTheDumpAndALaterCrashOpensAnother) {
  crashCapture capture = MakeCapture("db");
  EXPECT_TRUE(capture.consume("fatal error: out of memory"));
  EXPECT_FALSE(capture.consume(R"({"level":"info","msg":"restarted"})"));
  EXPECT_FALSE(capture.capturing());
  EXPECT_EQ(loggers_.root_output->WithMessage("plugin crashed").size(), 1u);
  // The JSON line closed the dump, so plain text is the caller's to log again.
  EXPECT_FALSE(capture.consume("ordinary text after the dump"));

  // The clock stands still, so both dumps have the same stamp and only the random part keeps their
  // names apart.
  EXPECT_TRUE(capture.consume("[signal SIGSEGV: segmentation violation]"));
  capture.finish();
  // The second call finds no open dump and must not add a third report.
  capture.finish();
  EXPECT_EQ(Dumps().size(), 2u);
  EXPECT_EQ(loggers_.root_output->WithMessage("plugin crashed").size(), 2u);
}

TEST_F(CrashCaptureTest, SizeCapEndsTheDumpWithOneMarker) {
  crashCapture capture = MakeCapture("big");
  const std::string line(1048575, 'x');  // with its newline, 1 MiB
  // "panic: " replaces 7 of the x's, so this record is 1 MiB too, and the seven that follow bring
  // the file to 8388608 bytes.
  ASSERT_TRUE(capture.consume("panic: " + line.substr(7)));
  for (int i = 0; i < 7; ++i)
    ASSERT_TRUE(capture.consume(line));
  // 8 MiB exactly: the cap is reached, not passed.
  ASSERT_TRUE(capture.consume("y"));
  // Still taken, though no longer written: false would make the caller log it as an ordinary line.
  ASSERT_TRUE(capture.consume("z"));
  capture.finish();

  std::set<std::string> dumps = Dumps();
  ASSERT_EQ(dumps.size(), 1u);
  std::string content = Read(*dumps.begin());
  // The extra 1 is the newline after the marker. Neither "y" nor "z" reached the file, and the
  // marker was written once.
  EXPECT_EQ(content.size(), kMaxDumpBytes + kDumpTruncatedMarker.size() + 1);
  EXPECT_EQ(content.substr(kMaxDumpBytes), std::string(kDumpTruncatedMarker) + "\n");

  auto crashed = loggers_.root_output->WithMessage("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  // The opening line, seven full lines, "y" and "z": dropped lines count too.
  EXPECT_EQ(AttrAs<std::uint64_t>(crashed[0].attrs, "dump_lines"), 10u);
  EXPECT_EQ(AttrAs<bool>(crashed[0].attrs, "dump_truncated"), true);
}

TEST_F(CrashCaptureTest, PruningKeepsFiveDumpsOfTheSamePluginOnly) {
  // Five dumps are already there, so exactly one, the oldest, has to make way for the new one.
  std::string oldest = PlantDump("db", "AAAAAAA1", 500);
  std::string second = PlantDump("db", "AAAAAAA2", 400);
  std::set<std::string> kept = {PlantDump("db", "AAAAAAA3", 300), PlantDump("db", "AAAAAAA4", 200),
                                PlantDump("db", "AAAAAAA5", 100)};
  // Older than every dump of db, and not theirs to delete.
  std::set<std::string> others = {
      PlantDump("db-tools", "BBBBBBB1", 900), PlantDump("db-tools", "BBBBBBB2", 900),
      PlantDump("db-20240101T000000Z", "CCCCCCC1", 900),
      scratch_.Write("dumps/db-notes.dump", "n", 0600).substr(dump_dir_.size() + 1)};
  // In the form of a dump, but a directory: never counted, never removed.
  const std::string directory = "db-20240101T000000Z-DDDDDDD1.dump";
  // It is the newest entry. If it were counted, there would be six candidates and two deletions,
  // and `second` would go as well.
  std::filesystem::create_directory(dump_dir_ + "/" + directory);

  crashCapture capture = MakeCapture("db");
  ASSERT_TRUE(capture.consume("panic: again"));
  capture.finish();

  std::set<std::string> after = Dumps();
  EXPECT_FALSE(after.contains(oldest));
  EXPECT_TRUE(after.contains(second));
  for (const auto& name : kept)
    EXPECT_TRUE(after.contains(name)) << name;
  for (const auto& name : others)
    EXPECT_TRUE(after.contains(name)) << name;
  EXPECT_TRUE(after.contains(directory));
  std::size_t of_db = 0;
  // The directory's name has the form of a dump, so it is left out by name; four planted files and
  // the new one remain.
  for (const auto& name : after)
    of_db += isDumpFileOf(name, "db") && name != directory ? 1 : 0;
  EXPECT_EQ(of_db, 5u);
}

TEST(IsDumpFileOfTest, MatchesTheWholeForm) {
  // Five of the bad names have the right length of 33 and fail on a single character: the "T", a
  // digit, a separator, the random part or the character after the prefix. The other five fail on
  // length alone.
  struct Case {
    const char* name;
    bool of_db;
  } cases[] = {
      {"db-20250102T030405Z-a1B2c3D4.dump", true},
      {"db-tools-20250102T030405Z-a1B2c3D4.dump", false},
      {"db-20250102T030405Z-a1B2c3D4.dump.bak", false},
      {"db-20250102T030405Z-a1B2c3D.dump", false},
      {"db-20250102T030405Z-a1B2c3D4x.dump", false},
      {"db-20250102X030405Z-a1B2c3D4.dump", false},
      {"db-2025010xT030405Z-a1B2c3D4.dump", false},
      {"db-20250102T030405Z_a1B2c3D4.dump", false},
      {"db-20250102T030405Z-a1B2-3D4.dump", false},
      {"dbx20250102T030405Z-a1B2c3D4.dump", false},
      {"xdb-20250102T030405Z-a1B2c3D4.dump", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isDumpFileOf(c.name, "db"), c.of_db) << c.name;
  }
  // The name refused for "db" above does belong to "db-tools".
  EXPECT_TRUE(isDumpFileOf("db-tools-20250102T030405Z-a1B2c3D4.dump", "db-tools"));
}

TEST_F(CrashCaptureTest, ADirectoryOthersCanReachFailsTheCaptureForGood) {
  ASSERT_EQ(::mkdir(dump_dir_.c_str(), 0700), 0);
  // Set with chmod because the umask could take bits away from the mode given to mkdir.
  ASSERT_EQ(::chmod(dump_dir_.c_str(), 0777), 0);
  crashCapture capture = MakeCapture("db");
  EXPECT_TRUE(capture.consume("panic: boom"));
  EXPECT_TRUE(capture.failed());
  // Does not open a dump, yet is taken, because the failed capture is still inside the crash
  // output. The JSON line below ends that, and the next panic starts it again.
  EXPECT_TRUE(capture.consume("goroutine 1 [running]:"));
  EXPECT_TRUE(capture.consume("main.main()"));
  EXPECT_FALSE(capture.consume(R"({"level":"info","msg":"restarted"})"));
  EXPECT_FALSE(capture.consume("ordinary text after the crash"));
  EXPECT_TRUE(capture.consume("panic: second"));
  EXPECT_TRUE(Dumps().empty());

  // The crash is reported once, then its output is logged where an agent at INFO shows it.
  std::vector<std::string> root;
  for (const logging::Record& record : loggers_.root_output->Records()) {
    // The failure report has no "message" attribute, so only its own text is listed; the re-logged
    // lines carry the plugin's text there. The leading 8 is the error level.
    const auto line = AttrAs<std::string>(record.attrs, "message");
    root.push_back(std::to_string(record.level) + " " + record.message + (line ? " " + *line : ""));
  }
  // A second crash adds its line but no second report, since a failed capture does not try to open
  // a dump again.
  EXPECT_THAT(
      root,
      ElementsAre("8 plugin crashed, dump capture failed", "8 plugin log (non-JSON) panic: boom",
                  "8 plugin log (non-JSON) goroutine 1 [running]:",
                  "8 plugin log (non-JSON) main.main()", "8 plugin log (non-JSON) panic: second"));
  auto failed = loggers_.root_output->WithMessage("plugin crashed, dump capture failed");
  // The report names neither the directory nor the error; those go to the module logger.
  EXPECT_THAT(AttrKeys(failed[0].attrs), ElementsAre("component", "plugin_id", "crash_dump"));
  auto details = loggers_.module_output->WithMessage("crash dump capture error details");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].level, logging::kLevelWarn);
  EXPECT_THAT(AttrKeys(details[0].attrs), ElementsAre("plugin_id", "dir", "error"));
  EXPECT_EQ(AttrAs<std::string>(details[0].attrs, "dir"), dump_dir_);
}

TEST_F(CrashCaptureTest, AnUncreatableDirectoryFailsTheCapture) {
  // A regular file stands where the parent directory would be, so nothing can be created below it.
  std::string file = scratch_.Write("not-a-dir", "x", 0600);
  crashCapture capture = MakeCapture("db", file + "/dumps");
  EXPECT_TRUE(capture.consume("panic: boom"));
  EXPECT_TRUE(capture.failed());
  EXPECT_EQ(loggers_.root_output->WithMessage("plugin crashed, dump capture failed").size(), 1u);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
