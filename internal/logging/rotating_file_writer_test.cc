/*
 * These tests run the writer against real files in a temporary directory and judge it by what is
 * left there: names, contents, modes and sizes. The fixture supplies the directory, a 1 MiB limit
 * and a clock that moves only when a test advances it, so the name of each backup can be worked
 * out beforehand. Compression and removal happen in the background, so a test calls WaitForCleanup
 * before it looks at their results. Where the order or failure of compression steps matters, a
 * recording file system takes the place of the real one.
 */
#include "internal/logging/rotating_file_writer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/base/file_path.h"
#include "internal/base/testing/manual_wall_clock.h"
#include "internal/base/testing/recording_file_system.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2026-12-14T08:31:07.123Z
const auto kStart =
    std::chrono::sys_days(std::chrono::year(2026) / 12 / 14) + 8h + 31min + 7s + 123ms;

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The loop ends on the end of the data and on a read error alike, so a damaged file gives only the
// text decoded so far. gzread passes a file without a gzip header through unchanged; the format
// itself is checked by `gzip -t` in the rotation test.
std::string ReadGzip(const fs::path& path) {
  gzFile gz = ::gzopen(path.c_str(), "rb");
  if (!gz) return "<unreadable>";
  std::string text;
  char buffer[8192];
  for (int n; (n = ::gzread(gz, buffer, sizeof buffer)) > 0;)
    text.append(buffer, n);
  ::gzclose(gz);
  return text;
}

// The struct starts zeroed, so a failed stat gives mode 0, which matches no expected mode. The
// mask drops the file type and keeps the permission and set-id bits.
mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// Directory iteration has no defined order. Sorting allows exact list comparisons and, because the
// stamps in backup names sort by time, reading backups from oldest to newest.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  // Modes of new files and directories depend on the process's umask, so it is fixed here rather
  // than inherited from the shell that runs the tests.
  void SetUp() override { ::umask(022); }

  // Options not set here keep their defaults: seven days, three backups, compression on. A test
  // that counts or reads plain backups has to change them. The clock belongs to the fixture and so
  // outlives a writer declared in a test body.
  RotatingFileWriter::Options OptionsFor(const fs::path& path) {
    RotatingFileWriter::Options options;
    options.path = path.string();
    options.max_size_mb = 1;
    options.clock = &clock_;
    return options;
  }

  // Must be declared before dir_, which is initialised from it.
  base::testing::TempDir temp_dir_;
  const fs::path dir_ = temp_dir_.path();
  base::testing::ManualWallClock clock_{kStart};
};

constexpr std::int64_t kMiB = 1024 * 1024;

TEST(BackupNameTest, UtcTimeWithMillisecondsBeforeTheExtension) {
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/agent.log", kStart),
            "/var/log/agent-2026-12-14T08-31-07.123.log");
  // Without an extension the stamp goes at the end.
  EXPECT_EQ(RotatingFileWriter::BackupName("agent", kStart), "agent-2026-12-14T08-31-07.123");
  // 7.123 s plus 877 ms carries into the next second, and the milliseconds keep their three
  // digits. Only the last dot starts the extension, so "a.b" stays whole.
  EXPECT_EQ(RotatingFileWriter::BackupName("/l/a.b.txt", kStart + 877ms),
            "/l/a.b-2026-12-14T08-31-08.000.txt");
}

TEST_F(RotatingFileWriterTest, RotatesKeepsTheNewestBackupsAndCompressesThem) {
  const fs::path path = dir_ / "agent.log";
  auto options = OptionsFor(path);
  options.max_files = 2;
  std::vector<std::string> chunks;
  {
    RotatingFileWriter writer(options);
    for (char c = 'a'; c < 'a' + 5; ++c) {
      chunks.push_back(std::string(600 * 1024, c));
      ASSERT_TRUE(writer.Write(chunks.back()).has_value());
      // Lets the pass for this rotation end before the clock moves on. After the last write it is
      // needed too, since the destructor waits only for a pass already running.
      writer.WaitForCleanup();
      clock_.Advance(1s);
    }
  }
  // Every write but the first found the file too full: four rotations, at 1 s ... 4 s.
  EXPECT_THAT(Names(dir_),
              ::testing::ElementsAre("agent-2026-12-14T08-31-10.123.log.gz",
                                     "agent-2026-12-14T08-31-11.123.log.gz", "agent.log"));
  // Chunk n is written at n seconds and renamed aside by the write after it. Chunk 2 therefore
  // carries the stamp of second 3, 08-31-10.123, and chunk 3 that of second 4; chunks 0 and 1 fell
  // to the limit of two.
  EXPECT_EQ(ReadFile(path), chunks[4]);
  EXPECT_EQ(ReadGzip(dir_ / "agent-2026-12-14T08-31-11.123.log.gz"), chunks[3]);
  EXPECT_EQ(ReadGzip(dir_ / "agent-2026-12-14T08-31-10.123.log.gz"), chunks[2]);
  for (const auto& name : Names(dir_)) {
    if (!name.ends_with(".gz")) continue;
    const std::string command = "gzip -t " + (dir_ / name).string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(ModeOf(dir_ / name), 0600u) << name;
  }
}

TEST_F(RotatingFileWriterTest, AWriteLargerThanTheLimitFailsAndWritesNothing) {
  const fs::path path = dir_ / "agent.log";
  RotatingFileWriter writer(OptionsFor(path));
  ASSERT_TRUE(writer.Write("first\n").has_value());
  auto result = writer.Write(std::string(kMiB + 1, 'x'));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "write length 1048577 exceeds maximum file size 1048576");
  // "first\n" took 6 bytes, so this write brings the file to exactly 1,048,576. The refused write
  // must have added nothing, or this one would have rotated.
  ASSERT_TRUE(writer.Write(std::string(kMiB - 6, 'y')).has_value());  // exactly full is allowed
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kMiB));
  EXPECT_EQ(Names(dir_).size(), 1u);
}

// The limit is stricter for a file found at opening than for one already open: reaching it exactly
// is enough to rotate. With 100 bytes left, a write of 99 is appended, while 100 and 101 each
// start a new file.
TEST_F(RotatingFileWriterTest, AnExistingFileIsRotatedFirstWhenTheWriteWouldFillIt) {
  struct Case {
    std::int64_t existing;
    std::int64_t write;
    bool rotated;
  };
  for (const Case& c :
       {Case{kMiB - 100, 99, false}, Case{kMiB - 100, 100, true}, Case{kMiB - 100, 101, true}}) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path path = dir_ / "agent.log";
    // The temporary stream closes at the end of the statement, so the bytes are on file before the
    // writer measures it.
    std::ofstream(path) << std::string(c.existing, 'o');
    auto options = OptionsFor(path);
    options.compress = false;
    RotatingFileWriter writer(options);
    ASSERT_TRUE(writer.Write(std::string(c.write, 'n')).has_value());
    writer.WaitForCleanup();
    EXPECT_EQ(Names(dir_).size(), c.rotated ? 2u : 1u) << c.write;
    EXPECT_EQ(fs::file_size(path),
              static_cast<std::uintmax_t>(c.rotated ? c.write : c.existing + c.write))
        << c.write;
  }
}

TEST_F(RotatingFileWriterTest, RemovesBackupsOlderThanTheAgeLimitByTheTimeInTheirNames) {
  const fs::path path = dir_ / "agent.log";
  // Seven days before the clock's time is 2026-12-07T08:31:07.123, so the two entries near the
  // limit miss it by 1.123 s and 0.877 s. All these files are created now, so a decision by
  // modification time would keep every one.
  const std::vector<std::pair<std::string, bool>> backups = {
      {"agent-2026-12-04T08-31-07.123.log", false},     // 10 days old
      {"agent-2026-12-07T08-31-06.000.log.gz", false},  // just over 7 days
      {"agent-2026-12-07T08-31-08.000.log", true},      // just under 7 days
      {"agent-2026-12-13T00-00-00.000.log.gz", true},
      {"agent-notatime.log", true},  // not a rotated file: never touched
      {"other-2026-01-01T00-00-00.000.log", true},
  };
  for (const auto& [name, kept] : backups)
    std::ofstream(dir_ / name) << name;
  auto options = OptionsFor(path);
  options.max_age_days = 7;
  // Turns the count limit off, leaving age as the sole reason for a removal.
  options.max_files = 0;
  options.compress = false;
  RotatingFileWriter writer(options);
  // Nothing rotates here: opening the file at the first write is enough to ask for a clean-up
  // pass.
  ASSERT_TRUE(writer.Write("line\n").has_value());
  writer.WaitForCleanup();
  for (const auto& [name, kept] : backups)
    EXPECT_EQ(fs::exists(dir_ / name), kept) << name;
}

TEST_F(RotatingFileWriterTest, CountLimitCountsABackupOnceWhetherCompressedOrNot) {
  const fs::path path = dir_ / "agent.log";
  // A compression cut off half-way leaves both forms of the newest backup.
  for (std::string name :
       {"agent-2026-12-14T08-00-00.000.log", "agent-2026-12-14T08-00-00.000.log.gz",
        "agent-2026-12-13T08-00-00.000.log.gz", "agent-2026-12-12T08-00-00.000.log"}) {
    std::ofstream(dir_ / name) << "old";
  }
  auto options = OptionsFor(path);
  // The two forms of the 12-14 backup use one place and 12-13 the other, so 12-12 goes. Counting
  // files instead would have pushed 12-13 out as well. At two days old, 12-12 is well inside the
  // age limit.
  options.max_files = 2;
  RotatingFileWriter writer(options);
  ASSERT_TRUE(writer.Write("line\n").has_value());
  writer.WaitForCleanup();
  EXPECT_THAT(Names(dir_),
              ::testing::ElementsAre("agent-2026-12-13T08-00-00.000.log.gz",
                                     "agent-2026-12-14T08-00-00.000.log.gz", "agent.log"));
  EXPECT_EQ(ReadGzip(dir_ / "agent-2026-12-14T08-00-00.000.log.gz"), "old");
}

TEST_F(RotatingFileWriterTest, CreatesDirectoriesAndFilesWithTheirModesAndKeepsThemOnRotation) {
  const fs::path path = dir_ / "a" / "b" / "agent.log";
  auto options = OptionsFor(path);
  options.compress = false;
  RotatingFileWriter writer(options);
  ASSERT_TRUE(writer.Write("x\n").has_value());
  EXPECT_EQ(ModeOf(dir_ / "a"), 0755u);
  EXPECT_EQ(ModeOf(dir_ / "a" / "b"), 0755u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // A mode other than the 0600 of a newly created log shows whether rotation copies the old file's
  // mode or starts afresh.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // Giving a file to another user needs root, so ownership is checked only when the tests run as
  // root.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
  }
  // The write alone just fits the limit and is accepted, but not on top of the 2 bytes already
  // there.
  ASSERT_TRUE(writer.Write(std::string(kMiB, 'r')).has_value());  // rotates
  EXPECT_EQ(ModeOf(path), 0640u);
  if (privileged) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(fs::file_size(path), static_cast<std::uintmax_t>(kMiB));
}

TEST_F(RotatingFileWriterTest, ZeroOrNegativeSizeLimitMeansTheDefault) {
  for (std::int64_t max_size : {0, -1, -100}) {
    auto options = OptionsFor(dir_ / "agent.log");
    options.max_size_mb = max_size;
    RotatingFileWriter writer(options);
    EXPECT_EQ(writer.max_bytes(), 100 * kMiB) << max_size;
    // Twice the fixture's 1 MiB limit, so it would be refused if that were in force. The loop
    // appends to the same file, which reaches 6 MiB, far below the default.
    EXPECT_TRUE(writer.Write(std::string(2 * kMiB, 'z')).has_value()) << max_size;
  }
}

// The clock never moves, so all three rotations ask for the same stamp. Each needs a free name of
// its own, or a rename would replace an earlier backup and its bytes would be missing from the
// total.
TEST_F(RotatingFileWriterTest, RotationsInTheSameMillisecondLoseNothing) {
  const fs::path path = dir_ / "agent.log";
  auto options = OptionsFor(path);
  options.max_files = 0;
  options.compress = false;
  std::string written;
  {
    RotatingFileWriter writer(options);
    for (char c = 'a'; c < 'a' + 4; ++c) {
      const std::string chunk(700 * 1024, c);
      ASSERT_TRUE(writer.Write(chunk).has_value());
      written += chunk;
    }
  }
  // Backups sort by name in rotation order; the live file holds the newest bytes.
  std::string found;
  for (const auto& name : Names(dir_)) {
    if (name != "agent.log") found += ReadFile(dir_ / name);
  }
  found += ReadFile(path);
  EXPECT_EQ(Names(dir_).size(), 4u);
  EXPECT_EQ(found, written);
}

TEST_F(RotatingFileWriterTest, AFailedOpenFailsThatWriteAndTheNextWriteTriesAgain) {
  // A plain file in the place of the parent directory makes the open fail for root too, which a
  // permission bit would not.
  std::ofstream(dir_ / "blocker") << "a file where a directory should be";
  const fs::path path = dir_ / "blocker" / "agent.log";
  RotatingFileWriter writer(OptionsFor(path));
  auto result = writer.Write("lost\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "open " + path.string() + ": not a directory");
  fs::remove(dir_ / "blocker");
  // The same writer now finds no parent directory at all and has to create it. The failed line is
  // not kept for later, so the file holds just this one.
  ASSERT_TRUE(writer.Write("kept\n").has_value());
  EXPECT_EQ(ReadFile(path), "kept\n");
}

// A log directory others can write to may hold anything at the log's names by the time the
// writer looks: a link is never followed, a FIFO never opened, and nothing the writer did not
// create is truncated or written to.
TEST_F(RotatingFileWriterTest, WhatOthersPutAtTheLogsNamesIsNeverWrittenThrough) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "precious\n";
  const fs::path path = dir_ / "agent.log";

  fs::create_symlink(victim, path);
  {
    RotatingFileWriter writer(OptionsFor(path));
    auto result = writer.Write("through a link\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(),
              "open " + path.string() + ": too many levels of symbolic links");
  }
  fs::remove(path);
  // Opening for creation through a dangling link would create its target, which is what the check
  // after this block looks for.
  fs::create_symlink(dir_ / "created-by-the-link", path);
  {
    RotatingFileWriter writer(OptionsFor(path));
    EXPECT_FALSE(writer.Write("through a dangling link\n").has_value());
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "created-by-the-link")));
  fs::remove(path);

  // Without a reader the open fails at once; with one, what is opened is no regular file.
  ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
  {
    RotatingFileWriter writer(OptionsFor(path));
    auto result = writer.Write("into a fifo\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "open " + path.string() + ": no such device or address");
    // Opening the read end without blocking succeeds with no writer present. While it is held, the
    // writer's own open can succeed, so the check of the file type is reached.
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    result = writer.Write("into a fifo\n");
    ::close(reader);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "open " + path.string() + ": not a regular file");
  }
  fs::remove(path);

  // The compression's temporary file, planted as a link before the rotation that needs it.
  const std::string backup = RotatingFileWriter::BackupName(path.string(), kStart);
  // The clock stands at kStart, so the name the compression will use is known in advance.
  fs::create_symlink(victim, backup + ".gz.tmp");
  {
    RotatingFileWriter writer(OptionsFor(path));
    ASSERT_TRUE(writer.Write(std::string(kMiB - 10, 'a')).has_value());
    // 10 bytes are left, so 20 force the rotation.
    ASSERT_TRUE(writer.Write(std::string(20, 'b')).has_value());
    writer.WaitForCleanup();
  }
  EXPECT_EQ(ReadGzip(backup + ".gz"), std::string(kMiB - 10, 'a'));
  EXPECT_EQ(ReadFile(path), std::string(20, 'b'));
  EXPECT_EQ(ReadFile(victim), "precious\n");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(victim)));
}

// If the source were removed before the compressed data, its rename and the directory entry had
// reached the disk, a crash could lose both copies.
TEST_F(RotatingFileWriterTest, ACompressedBackupIsOnDiskBeforeItsSourceGoes) {
  const fs::path path = dir_ / "agent.log";
  base::testing::RecordingFileSystem recording;
  auto options = OptionsFor(path);
  options.file_system = &recording;
  {
    RotatingFileWriter writer(options);
    ASSERT_TRUE(writer.Write(std::string(kMiB - 10, 'a')).has_value());
    ASSERT_TRUE(writer.Write(std::string(20, 'b')).has_value());
    writer.WaitForCleanup();
  }
  const std::string backup = RotatingFileWriter::BackupName(path.string(), kStart);
  const std::string temporary = backup + ".gz.tmp";
  const std::vector<std::string> steps = recording.Steps();
  // Gives the position of the first such step, or the number of steps if it never happened.
  auto at = [&](const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) - steps.begin();
  };
  const auto count = static_cast<std::ptrdiff_t>(steps.size());
  const auto synced = at("sync " + temporary);
  const auto renamed = at("rename " + temporary + " " + backup + ".gz");
  const auto dir_synced = at("sync-dir " + dir_.string());
  const auto removed = at("remove " + backup);
  // With the removal known to be present, the chain of comparisons below also proves the other
  // steps present, since a missing one would have the highest position.
  ASSERT_LT(removed, count) << ::testing::PrintToString(steps);
  EXPECT_LT(synced, renamed) << ::testing::PrintToString(steps);
  EXPECT_LT(renamed, dir_synced) << ::testing::PrintToString(steps);
  EXPECT_LT(dir_synced, removed) << ::testing::PrintToString(steps);
  EXPECT_TRUE(ReadGzip(backup + ".gz") == std::string(kMiB - 10, 'a'));
}

TEST_F(RotatingFileWriterTest, ACompressionThatFailsKeepsTheBackupAndLeavesNothingElse) {
  const fs::path path = dir_ / "agent.log";
  const std::string backup = RotatingFileWriter::BackupName(path.string(), kStart);
  // One case for each step of the compression that can fail. The log itself is not written through
  // this file system, so the writes below succeed even with "write" or "create" set to fail.
  const struct {
    const char* step;
    int error;
  } cases[] = {
      {"create", ENOSPC}, {"write", ENOSPC}, {"sync", EIO}, {"close", EIO}, {"rename", EXDEV}};
  for (const auto& c : cases) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::testing::RecordingFileSystem recording;
    recording.Fail(c.step, c.error);
    auto options = OptionsFor(path);
    options.file_system = &recording;
    {
      RotatingFileWriter writer(options);
      ASSERT_TRUE(writer.Write(std::string(kMiB - 10, 'a')).has_value()) << c.step;
      // The pass that the first open asked for is over before the rotation: one still running
      // would find the backup too, take the fault, and leave the next pass to compress it.
      writer.WaitForCleanup();
      ASSERT_TRUE(writer.Write(std::string(20, 'b')).has_value()) << c.step;
      writer.WaitForCleanup();
    }
    // The exact list rules out both a finished .gz and a left-over .gz.tmp.
    EXPECT_THAT(Names(dir_), ::testing::ElementsAre(base::PathBase(backup), "agent.log")) << c.step;
    // Compared inside EXPECT_TRUE so that a failure does not print a megabyte of text.
    EXPECT_TRUE(ReadFile(backup) == std::string(kMiB - 10, 'a')) << c.step;
  }
}

TEST_F(RotatingFileWriterTest, ConcurrentWritesStayWholeLinesAcrossRotations) {
  const fs::path path = dir_ / "agent.log";
  auto options = OptionsFor(path);
  options.max_files = 0;
  options.compress = false;
  constexpr int kThreads = 4;
  constexpr int kLines = 400;
  {
    RotatingFileWriter writer(options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Lines of about 8 KiB: a few hundred of them fill the 1 MiB file several times.
          std::string line = fmt::format("{}-{}:", t, i) + std::string(8000, 'a' + t) + "\n";
          // A failed assertion ends only this thread's function; the lines it then never writes
          // show up in the final count.
          ASSERT_TRUE(writer.Write(line).has_value());
          // Each thread does this 8 times, 32 ms in all, so stamps change while other threads are
          // writing.
          if (i % 50 == 0) clock_.Advance(1ms);
        }
      });
    }
    for (auto& thread : threads)
      thread.join();
  }
  std::set<std::string> seen;
  std::size_t files = 0;
  for (const auto& name : Names(dir_)) {
    ++files;
    std::istringstream lines(ReadFile(dir_ / name));
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(':');
      ASSERT_NE(colon, std::string::npos);
      const char fill = line[colon + 1];
      // A line torn by another thread or split by a rotation would have the wrong length or a mix
      // of letters.
      EXPECT_EQ(line.substr(colon + 1), std::string(8000, fill));
      // The "thread-line" prefix is unique, so a failed insert means the line was written twice.
      EXPECT_TRUE(seen.insert(line.substr(0, colon)).second) << line.substr(0, colon);
    }
  }
  // 1,600 lines of about 8 KB make some 12.8 MB, so many rotations are expected; this guards
  // against a run that hardly rotated.
  EXPECT_GT(files, 3u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace belmoric::logging
