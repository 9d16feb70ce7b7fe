/*
 * Checks what a spawned child looks like from outside and how its end is reported. The tests start
 * /bin/sh with short scripts, keep the other ends of its pipes, and compare what /proc, the pipes
 * and the exit status say. Closing a pipe end is how a test steers the child: a shell waiting in
 * `read` goes on once the last write end is closed. Likewise, reading to the end works only after
 * the parent has closed its own copy of the write end. Each child that starts is waited for.
 */
#include "internal/process/spawn.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "internal/process/child_exit.h"
#include "internal/process/pipe.h"
#include "internal/process/piped_child.h"

namespace belmoric::process {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Returns when no write end of the pipe is open any more; a copy still held by the parent would
// block it for good. A read error other than EINTR ends the text as the end of the stream does.
std::string readToEnd(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// One hexadecimal mask line ("SigBlk:", "SigIgn:") of /proc/<pid>/status.
std::uint64_t statusMask(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "SigBlk:", a tab and 16 hexadecimal digits; stoull skips the tab.
    if (line.starts_with(key)) return std::stoull(line.substr(key.size()), nullptr, 16);
  }
  ADD_FAILURE() << "no " << key << " in the status of " << pid;
  // With all bits set, a caller that expects an empty mask fails too.
  return ~0ull;
}

// Descriptor numbers and what they refer to.
std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    // A descriptor closed between the listing and this call keeps its number in the map, with an
    // empty target.
    std::error_code ignored;
    fds[std::stoi(entry.path().filename().string())] =
        std::filesystem::read_symlink(entry.path(), ignored).string();
  }
  return fds;
}

std::set<int> numbersOf(const std::map<int, std::string>& fds) {
  std::set<int> numbers;
  for (const auto& [fd, target] : fds)
    numbers.insert(fd);
  return numbers;
}

// glibc keeps signals 32 and 33 for its threads and its spawn leaves them ignored in the child;
// every program linked with it sets its own handlers for them at start.
constexpr std::uint64_t kGlibcInternalSignals = (1ull << 31) | (1ull << 32);

// A NUL-separated list of /proc/<pid>: "environ" or "cmdline".
std::vector<std::string> nulSeparated(pid_t pid, const std::string& file) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
  std::vector<std::string> entries;
  // Each entry ends in a NUL, so "a", NUL, "b", NUL gives two entries and no empty third one. An
  // empty argument in the middle is kept.
  for (std::string entry; std::getline(in, entry, '\0');)
    entries.push_back(entry);
  return entries;
}

// Parent settings that a child must not inherit, undone when the test ends.
class NoisyParent {
 public:
  NoisyParent() {
    struct sigaction ignore {};
    // Ignoring is the setting to test with, as it outlives exec, where a handler would be reset
    // anyway.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &saved_usr1_);
    // The mask belongs to the calling thread, and a child inherits it from the thread that starts
    // it, so the test has to spawn from this same thread.
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, &saved_mask_);
    // As a library that forgot close-on-exec would leave it.
    leaked_fd_ = ::open("/dev/null", O_RDONLY);
  }
  ~NoisyParent() {
    ::close(leaked_fd_);
    ::pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
    ::sigaction(SIGUSR1, &saved_usr1_, nullptr);
  }
  int leaked_fd() const { return leaked_fd_; }

 private:
  struct sigaction saved_usr1_ {};
  sigset_t saved_mask_{};
  int leaked_fd_ = -1;
};

TEST(SpawnTest, ChildStartsInAProcessStateOfItsOwn) {
  NoisyParent parent;
  // A number from 0 to 2 would be among those the child keeps, and -1 would mean that nothing was
  // leaked; either way the descriptor check below would prove nothing.
  ASSERT_GE(parent.leaked_fd(), 3);
  auto input = MakePipe();
  ASSERT_TRUE(input.has_value());

  auto output = MakePipe();
  ASSERT_TRUE(output.has_value());

  // The shell says it runs and then waits on its input, so that its state can be read from
  // outside: its exec has ended, and nothing but the spawn has set that state.
  const std::vector<std::string> environment = {"ONLY=this", "SPACED=two words", "EMPTY="};
  const std::vector<std::string> argv = {"spawned-shell", "-c", "echo ready; read line; exit 0"};
  auto pid = Spawn({.path = "/bin/sh",
                    .argv = argv,
                    .environment = environment,
                    .stdin_fd = input->read.get(),
                    .stdout_fd = output->write.get()});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  // The child has its own copies by now. With the parent's write end closed, the read below
  // returns 0 instead of hanging if the shell dies early.
  input->read.reset();
  output->write.reset();
  // Six bytes are "ready" and its newline.
  char ready[6];
  ASSERT_EQ(::read(output->read.get(), ready, sizeof ready), 6);

  EXPECT_EQ(::getpgid(*pid), *pid);
  EXPECT_EQ(statusMask(*pid, "SigBlk:"), 0u);
  // Signal n is bit n - 1 of the mask, so signals 32 and 33 are bits 31 and 32, which are left out
  // of the comparison.
  EXPECT_EQ(statusMask(*pid, "SigIgn:") & ~kGlibcInternalSignals, 0u);
  EXPECT_THAT(numbersOf(openDescriptors(*pid)), ElementsAre(0, 1, 2))
      << ::testing::PrintToString(openDescriptors(*pid));
  // The comparison takes in order and number, so a variable added from the parent would fail it.
  EXPECT_EQ(nulSeparated(*pid, "environ"), environment);
  EXPECT_EQ(nulSeparated(*pid, "cmdline"), argv);

  // The shell's `read` meets the end of its input and the script goes on to `exit 0`; without
  // this, WaitForExit would wait forever.
  input->write.reset();
  auto status = WaitForExit(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ShellExitCode(*status), 0);
}

struct StreamCase {
  std::string name;
  std::vector<std::string> argv;
  std::optional<std::string> input;  // none: the child reads /dev/null
  std::string working_dir;
  std::string out;
  std::string err;

  friend void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }
};

class SpawnStreamsTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(SpawnStreamsTest, OutputGoesWhereTheCallerSays) {
  const StreamCase& c = GetParam();
  auto in = MakePipe();
  auto out = MakePipe();
  auto err = MakePipe();
  ASSERT_TRUE(in && out && err);

  // No environment is given, so the shell runs without the parent's variables, PATH included.
  auto pid = Spawn({.path = "/bin/sh",
                    .argv = c.argv,
                    .stdin_fd = c.input ? in->read.get() : -1,
                    .stdout_fd = out->write.get(),
                    .stderr_fd = err->write.get(),
                    .working_dir = c.working_dir});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  in->read.reset();
  out->write.reset();
  err->write.reset();
  if (c.input) {
    // The input is a few bytes and fits the pipe's buffer, so the write cannot block even before
    // the child reads.
    ASSERT_EQ(::write(in->write.get(), c.input->data(), c.input->size()),
              static_cast<ssize_t>(c.input->size()));
  }
  // `cat` ends only once this is closed. Without an input the child never had the pipe, and
  // closing it changes nothing for it.
  in->write.reset();

  // Reading one stream to its end before the other works because the scripts write too little to
  // fill the second pipe; a child blocked on a full stderr would never close stdout.
  EXPECT_EQ(readToEnd(out->read.get()), c.out);
  EXPECT_EQ(readToEnd(err->read.get()), c.err);
  auto status = WaitForExit(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ShellExitCode(*status), 0);
}

// In "ArgumentsAsGiven" the words after the script become $0 and $1, so "t w o" arriving as one
// word shows that no shell splits the arguments on the way.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpawnStreamsTest,
    ::testing::Values(
        StreamCase{
            "NullInput", {"sh", "-c", "cat; echo out; echo err >&2"}, {}, "", "out\n", "err\n"},
        StreamCase{"GivenInput", {"sh", "-c", "cat"}, "piped in\n", "", "piped in\n", ""},
        StreamCase{"ArgumentsAsGiven",
                   {"sh", "-c", "echo \"$0|$1\"", "one", "t w o"},
                   {},
                   "",
                   "one|t w o\n",
                   ""},
        StreamCase{"WorkingDirectory", {"sh", "-c", "pwd"}, {}, "/", "/\n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(SpawnPipedTest, TalksThroughThePipesAskedFor) {
  auto child =
      SpawnPiped({.path = "/bin/sh", .argv = {"sh", "-c", "read x; echo \"<$x>\"; echo e >&2"}},
                 {.in = true, .out = true, .err = true});
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // The script reads "hi" into x and prints it between angle brackets.
  ASSERT_EQ(::write(child->stdin_write.get(), "hi\n", 3), 3);
  child->stdin_write.reset();
  EXPECT_EQ(readToEnd(child->stdout_read.get()), "<hi>\n");
  EXPECT_EQ(readToEnd(child->stderr_read.get()), "e\n");
  auto status = WaitForExit(child->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ShellExitCode(*status), 0);

  // No input is asked for, so `cat` has to meet the end of its input at once for "done" to appear.
  auto output_only =
      SpawnPiped({.path = "/bin/sh", .argv = {"sh", "-c", "cat; echo done"}}, {.out = true});
  ASSERT_TRUE(output_only.has_value());
  EXPECT_FALSE(output_only->stdin_write.valid());
  EXPECT_FALSE(output_only->stderr_read.valid());
  EXPECT_EQ(readToEnd(output_only->stdout_read.get()), "done\n");
  ASSERT_TRUE(WaitForExit(output_only->pid).has_value());
}

TEST(SpawnTest, RefusesWhatItCannotStart) {
  // The exec fails in the child, yet the error comes back as the result of Spawn, and there is no
  // pid to wait for.
  auto missing = Spawn({.path = "/nonexistent/program"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/program: no such file or directory");

  auto bad_dir = Spawn({.path = "/bin/sh", .working_dir = "/nonexistent/dir"});
  ASSERT_FALSE(bad_dir.has_value());
  // The message names the program even though it is the directory that is missing.
  EXPECT_EQ(bad_dir.error().Message(), "fork/exec /bin/sh: no such file or directory");

  // Standard output taken from descriptor 0 would read the /dev/null put there a step before.
  auto crossed = Spawn({.path = "/bin/sh", .stdout_fd = STDIN_FILENO});
  ASSERT_FALSE(crossed.has_value());
  EXPECT_THAT(crossed.error().Message(), HasSubstr("descriptor 0 cannot stand for descriptor 1"));
}

TEST(ChildExitTest, PidfdBecomesReadableWhenTheChildEnds) {
  auto input = MakePipe();
  ASSERT_TRUE(input.has_value());
  auto pid = Spawn({.path = "/bin/sh",
                    .argv = {"sh", "-c", "read line; exit 7"},
                    .stdin_fd = input->read.get()});
  ASSERT_TRUE(pid.has_value());
  input->read.reset();
  auto pidfd = OpenPidfd(*pid);
  ASSERT_TRUE(pidfd.has_value()) << pidfd.error().Message();
  // Without close-on-exec, programs started later by plain fork and exec would inherit the pidfd.
  EXPECT_NE(::fcntl(pidfd->get(), F_GETFD) & FD_CLOEXEC, 0);

  pollfd entry{pidfd->get(), POLLIN, 0};
  // A timeout of 0 only looks: the shell is still held in `read`, so nothing is ready.
  EXPECT_EQ(::poll(&entry, 1, 0), 0);
  input->write.reset();
  // The wait ends as soon as the child does; the minute only bounds a test that would otherwise
  // hang.
  EXPECT_EQ(::poll(&entry, 1, 60'000), 1);

  // A readable pidfd reports the end but does not reap, so the status is still there to collect.
  auto status = WaitForExit(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ShellExitCode(*status), 7);
}

TEST(ChildExitTest, ShellExitCodeOfASignalledChild) {
  auto pid = Spawn({.path = "/bin/sh", .argv = {"sh", "-c", "kill -TERM $$"}});
  ASSERT_TRUE(pid.has_value());
  auto status = WaitForExit(*pid);
  ASSERT_TRUE(status.has_value());
  // SIGTERM is 15, so the code is 143, as a shell would report it.
  EXPECT_EQ(ShellExitCode(*status), 128 + SIGTERM);
  // The first wait reaped the child, which leaves nothing for a second one.
  EXPECT_FALSE(WaitForExit(*pid).has_value());
}

}  // namespace
}  // namespace belmoric::process
