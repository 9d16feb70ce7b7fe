/*
 * Runs the stderr reader over real pipes and looks at what it logs, dumps and closes. The fixture
 * keeps the write end and plays the plugin: a test writes, closes that end to finish the output,
 * and waits for `done_` before it reads the recorded logs. Intervals and deadlines run on
 * simulated time, so a test first waits until a timer is pending and then moves the clock. Tests
 * about the pipe's own end call the reader directly on the test's thread.
 */
#include "internal/modules/plugin_runtime/output/forward_plugin_stderr.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/modules/plugin_runtime/output/plugin_log_line.h"
#include "internal/modules/plugin_runtime/output/testing/output_test_support.h"

// POSIX leaves this declaration to the program; it hands the test's environment to the shell
// spawned below.
extern char** environ;

namespace belmoric::plugin_runtime {
namespace {

using namespace std::chrono_literals;
using base::testing::TempDir;
using testing::AttrAs;
using ::testing::ElementsAre;
using testing::RecordingLoggers;

// A write may take fewer bytes than offered, hence the loop. It blocks while the pipe is full, so
// large input needs a running reader. A failed ASSERT leaves this helper alone, not the test that
// called it.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ASSERT_GT(n, 0) << std::strerror(errno);
    bytes.remove_prefix(n);
  }
}

// The reader is gone and has closed its end exactly when the write end reports an error.
bool ReadEndClosed(int write_fd) {
  // The zero timeout makes this a look at the present state, without waiting.
  pollfd fd{write_fd, POLLOUT, 0};
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

class ForwardPluginStderrTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  void SetUp() override {
    int fds[2];
    // Close-on-exec keeps both ends out of the spawned shell; the copy made onto its standard
    // error loses the flag and is the one end it gets.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    write_fd_ = fds[1];
    auto pipe = PluginStderrPipe::Adopt(fds[0]);
    ASSERT_TRUE(pipe) << pipe.error().Message();
    pipe_ = *pipe;
  }
  void TearDown() override {
    // A negative pid signals the whole process group. The guard matters: with the initial -1 the
    // call would be aimed at process 1.
    if (grandchild_group_ > 0) ::kill(-grandchild_group_, SIGKILL);
    CloseWriter();
    // Ends the reader even if some process still holds the write end, so that the wait below
    // returns. The reader uses members of the fixture and must be gone before they are.
    pipe_->Stop();
    tasks_.Wait();
  }

  void StartReader(OutputBudgetLimit budget = {}) {
    PluginStderrStream stream{
        pipe_, "db", "db.k3y5abcd", scratch_.File("dumps"), loggers_.root, loggers_.module, budget};
    // The stream is captured by copy, since the reader runs on after StartReader has returned.
    tasks_.Go("stderr reader", [this, stream] { forwardPluginStderr(stream, done_); });
  }
  void CloseWriter() {
    if (write_fd_ >= 0) ::close(write_fd_);
    // Makes a second call, such as the one in TearDown, do nothing instead of closing a number
    // that may be in use again.
    write_fd_ = -1;
  }

  TempDir scratch_;
  RecordingLoggers loggers_;
  std::shared_ptr<PluginStderrPipe> pipe_;
  int write_fd_ = -1;
  pid_t grandchild_group_ = -1;
  base::Signal done_;
  base::TaskGroup tasks_;
};

TEST_F(ForwardPluginStderrTest, RelogsEachLineThroughTheRootLogger) {
  StartReader();
  // Longer than the cap of 262144 bytes: the 37856 bytes left over are discarded up to the newline
  // and do not become a record of their own.
  WriteAll(write_fd_, std::string(300000, 'a'));
  WriteAll(write_fd_,
           "\nwindows line\r\n\n"
           R"({"level":"WARNING","msg":"slow","error":"e1"})"
           "\n"
           R"({"level":"error","msg":"failed","error":"e2"})"
           "\r\nlast without newline");
  int write_fd = write_fd_;
  write_fd_ = -1;
  ::close(write_fd);
  done_.Wait();

  std::vector<logging::Record> records = loggers_.root_output->Records();
  // Six lines with text or without give five records: the long one, the Windows one without its
  // carriage return, two JSON ones and the unterminated last one. The blank line gives none.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].level, logging::kLevelTrace);
  EXPECT_EQ(records[0].message, "plugin log (non-JSON)");
  EXPECT_EQ(AttrAs<std::string>(records[0].attrs, "message"),
            std::string(262144, 'a') + " \u2026[truncated]");
  EXPECT_EQ(AttrAs<std::string>(records[1].attrs, "message"), "windows line");
  EXPECT_EQ(records[2].level, logging::kLevelWarn);
  EXPECT_EQ(records[2].message, "slow");
  // The "error" attribute is left out of the warning and kept in the error record checked next.
  EXPECT_EQ(testing::FindAttr(records[2].attrs, "error"), nullptr);
  EXPECT_EQ(records[3].level, logging::kLevelError);
  EXPECT_EQ(AttrAs<std::string>(records[3].attrs, "error"), "e2");
  EXPECT_EQ(AttrAs<std::string>(records[4].attrs, "message"), "last without newline");

  auto capped = loggers_.module_output->WithMessage("plugin log line exceeded cap; truncated");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].level, logging::kLevelDebug);
  EXPECT_EQ(AttrAs<std::string>(capped[0].attrs, "plugin_id"), "db.k3y5abcd");
  EXPECT_EQ(AttrAs<std::uint64_t>(capped[0].attrs, "cap_bytes"), 262144u);

  std::vector<std::string> module_messages;
  for (const auto& record : loggers_.module_output->Records())
    module_messages.push_back(record.message);
  // The exact list also shows that nothing was dropped: the default budget of 1048576 bytes holds
  // the whole output.
  EXPECT_THAT(module_messages, ElementsAre("starting log forwarding for plugin",
                                           "plugin log line exceeded cap; truncated",
                                           "log forwarding stopped for plugin"));
}

TEST_F(ForwardPluginStderrTest, CrashOutputGoesToADumpAndTheReaderClosesItsEnd) {
  StartReader();
  WriteAll(write_fd_, R"({"msg":"before"})"
                      "\npanic: boom\n\ngoroutine 7 [running]:\n\tmain.go:1\n\tmain.go:2\n");
  // The pipe stays open on the write side until the output is read: a stop would lose it.
  ASSERT_EQ(::close(std::exchange(write_fd_, -1)), 0);
  done_.Wait();

  std::vector<std::string> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_.File("dumps")))
    dumps.push_back(entry.path().filename().string());
  ASSERT_EQ(dumps.size(), 1u);
  // The blank line after the panic is missing, because the reader skips empty lines before the
  // capture sees them. Four lines remain, as `dump_lines` says.
  EXPECT_EQ(scratch_.Read("dumps/" + dumps[0]),
            "panic: boom\ngoroutine 7 [running]:\n\tmain.go:1\n\tmain.go:2\n");

  auto crashed = loggers_.root_output->WithMessage("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_EQ(AttrAs<std::uint64_t>(crashed[0].attrs, "dump_lines"), 4u);
  EXPECT_EQ(loggers_.root_output->WithMessage("before").size(), 1u);
  // The line before the crash and the report of it; the lines of the dump are not logged one by
  // one.
  EXPECT_EQ(loggers_.root_output->Records().size(), 2u);
}

constexpr std::string_view kBudgetReport = "plugin output over budget; records dropped";

// The records of a plugin's lines and of its crash share the instance's budget, and the end of the
// output reports what it dropped; the report of a crash is written all the same, so that a crash
// right after a flood still leaves its trace.
TEST_F(ForwardPluginStderrTest, WhatTheOutputLogsStaysWithinItsBudget) {
  const std::string line = R"({"msg":"line"})";
  logging::Record record;
  record.message = "line";
  record.attrs = parsePluginLogLine(line, "db", "db.k3y5abcd").attrs;
  // Measured with the budget's own recordBytes, so that exactly two of these records fit. Of five
  // lines two pass and three are dropped. The crash report finds the budget full and passes as the
  // first of its interval, which makes three records in the root log.
  StartReader({.bytes = 2 * recordBytes(record), .interval = 60s});
  for (int i = 0; i < 5; ++i)
    WriteAll(write_fd_, line + "\n");
  WriteAll(write_fd_, "panic: boom\n");
  CloseWriter();
  done_.Wait();

  EXPECT_EQ(loggers_.root_output->WithMessage("line").size(), 2u);
  const auto crashed = loggers_.root_output->WithMessage("plugin crashed");
  ASSERT_EQ(crashed.size(), 1u);
  EXPECT_THAT(AttrAs<std::string>(crashed[0].attrs, "dump_path"),
              ::testing::Optional(::testing::StartsWith(scratch_.File("dumps/db-"))));
  EXPECT_EQ(loggers_.root_output->Records().size(), 3u);
  // The clock is not moved, so this report comes from the end of the output and not from the end
  // of the interval.
  auto reports = loggers_.module_output->WithMessage(kBudgetReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(AttrAs<std::uint64_t>(reports[0].attrs, "dropped_records"), 3u);
  EXPECT_EQ(AttrAs<std::string>(reports[0].attrs, "plugin_id"), "db.k3y5abcd");
}

// A log output that is slow to take the report holds up the plugin's own reader, never the
// clock's timer thread that every other timer of the agent shares.
TEST_F(ForwardPluginStderrTest, TheBudgetIsReportedByThePluginsReader) {
  // The text "over the budget" alone has 15 bytes, so the very first record is dropped.
  StartReader({.bytes = 4, .interval = 60s});
  WriteAll(write_fd_, R"({"msg":"over the budget"})"
                      "\n");
  // Armed by the drop, for the end of the interval.
  ASSERT_TRUE(clock().WaitForPending(1));
  // Moved only after the timer is pending. If the clock moved before the record arrived, the
  // interval would begin at the later time and its end would not be reached.
  Advance(60s);
  ASSERT_TRUE(loggers_.module_output->WaitForMessage(kBudgetReport));
  const auto threads = loggers_.module_output->ThreadsOf(kBudgetReport);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id()) << "written by the thread that moved the clock";
  // The first message of the reader tells which thread it runs on.
  EXPECT_EQ(threads[0], loggers_.module_output->ThreadsOf("starting log forwarding for plugin")[0]);
  EXPECT_FALSE(done_.IsClosed()) << "reported while the plugin still writes";
}

TEST_F(ForwardPluginStderrTest, OnlyTheReaderClosesThePipeAndOnlyAtItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  auto pipe = PluginStderrPipe::Adopt(fds[0]);
  ASSERT_TRUE(pipe);
  PluginStderrStream stream{*pipe,           "db", "db.1", scratch_.File("dumps"), loggers_.root,
                            loggers_.module, {}};
  (*pipe)->Stop();
  (*pipe)->Stop();
  // Two stops and no reader yet: a stop leaves the descriptor open.
  EXPECT_FALSE(ReadEndClosed(fds[1]));
  base::Signal done;
  // Returns although the write end is still open and silent, because a stop requested before the
  // reader starts counts too.
  forwardPluginStderr(stream, done);
  EXPECT_TRUE(done.IsClosed());
  EXPECT_TRUE(ReadEndClosed(fds[1]));
  (*pipe)->Stop();
  ::close(fds[1]);
}

TEST_F(ForwardPluginStderrTest, AReadFailureIsReportedAndEndsTheReader) {
  // Polls as readable, and every read fails.
  auto unreadable = PluginStderrPipe::Adopt(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(unreadable);
  PluginStderrStream stream{*unreadable,     "db", "db.1", scratch_.File("dumps"), loggers_.root,
                            loggers_.module, {}};
  base::Signal done;
  forwardPluginStderr(stream, done);
  EXPECT_TRUE(done.IsClosed());
  auto failed = loggers_.module_output->WithMessage("error reading logs from plugin");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::kLevelError);
  // The attribute holds the error as a value, not as its text.
  const base::Error* error = testing::FindAttr(failed[0].attrs, "error")->As<base::Error>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->Message(), "read plugin stderr: bad file descriptor");
  EXPECT_TRUE(loggers_.root_output->Records().empty());
}

TEST_F(ForwardPluginStderrTest, DrainEndsAtTheEndOfOutputWithoutWaitingForTheDeadline) {
  StartReader();
  WriteAll(write_fd_, "bye\n");
  CloseWriter();
  // Nobody moves the simulated clock here, so a drain that waited for its deadline would hang
  // instead of passing.
  EXPECT_TRUE(drainPluginStderr(*pipe_, done_, clock().Now() + 5s));
  EXPECT_EQ(loggers_.root_output->WithMessage("plugin log (non-JSON)").size(), 1u);
}

TEST_F(ForwardPluginStderrTest, DrainStopsAReaderThatAGrandchildKeepsOpen) {
  // The shell writes, leaves a grandchild holding its standard error and exits.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attrs;
  ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
  ASSERT_EQ(posix_spawn_file_actions_adddup2(&actions, write_fd_, STDERR_FILENO), 0);
  ASSERT_EQ(posix_spawnattr_init(&attrs), 0);
  // With no group given, the shell leads a new group whose id is its own pid. The background sleep
  // belongs to it, so TearDown can still reach the sleep after the shell is gone.
  ASSERT_EQ(posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP), 0);
  const char* argv[] = {"/bin/sh", "-c", "sleep 300 & echo started >&2", nullptr};
  pid_t shell = -1;
  ASSERT_EQ(posix_spawn(&shell, "/bin/sh", &actions, &attrs, const_cast<char**>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attrs);
  // Leaves the processes just spawned as the sole holders of a write end.
  CloseWriter();
  grandchild_group_ = shell;
  int status = 0;
  // Once the shell has exited its line is in the pipe, while the sleep keeps the pipe from
  // reaching its end.
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);

  StartReader();
  ASSERT_TRUE(loggers_.root_output->WaitForMessage("plugin log (non-JSON)"));
  EXPECT_FALSE(done_.IsClosed());

  // Starts as true so that the false expected below can only come from the drain.
  bool ended_by_itself = true;
  base::TaskGroup drainer;
  // Runs on a task of its own because it blocks until the clock passes the deadline, and this
  // thread has to move the clock.
  drainer.Go("drain",
             [&] { ended_by_itself = drainPluginStderr(*pipe_, done_, clock().Now() + 2s); });
  // The deadline is taken inside the task, so the clock may not move before the drain is waiting.
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(2s);
  drainer.Wait();

  EXPECT_FALSE(ended_by_itself);
  EXPECT_TRUE(done_.IsClosed());
  EXPECT_EQ(AttrAs<std::string>(loggers_.root_output->WithMessage("plugin log (non-JSON)")[0].attrs,
                                "message"),
            "started");
  // A stopped reader leaves a debug record and no error.
  EXPECT_EQ(
      loggers_.module_output->WithMessage("log forwarding stopped before the end of plugin output")
          .size(),
      1u);
  EXPECT_TRUE(loggers_.module_output->WithMessage("error reading logs from plugin").empty());
}

}  // namespace
}  // namespace belmoric::plugin_runtime
