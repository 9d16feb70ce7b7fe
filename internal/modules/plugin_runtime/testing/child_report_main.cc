// A child that describes how it was started, one "key value" line each on standard output: what
// the runtime's spawn promises a plugin.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

int main(int argc, char**) {
  std::printf("argc %d\n", argc);
  std::printf("own_group %d\n", getpgid(0) == getpid() ? 1 : 0);
  char cwd[4096];
  std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  int otps = 0;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, "BELMORIC_AGENT_OTP=", 19) == 0) {
      ++otps;
      std::printf("otp %s\n", *entry + 19);
    }
  }
  std::printf("otp_entries %d\n", otps);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  int blocked_count = 0;
  for (int sig = 1; sig < NSIG; ++sig)
    blocked_count += sigismember(&blocked, sig) == 1 ? 1 : 0;
  std::printf("blocked %d\n", blocked_count);
  struct sigaction pipe_action;
  sigaction(SIGPIPE, nullptr, &pipe_action);
  std::printf("sigpipe_default %d\n", pipe_action.sa_handler == SIG_DFL ? 1 : 0);
  DIR* fds = opendir("/proc/self/fd");
  std::string open;
  for (dirent* entry = fds != nullptr ? readdir(fds) : nullptr; entry != nullptr;
       entry = readdir(fds)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(fds)) continue;
    open += std::string(open.empty() ? "" : ",") + entry->d_name;
  }
  if (fds != nullptr) closedir(fds);
  std::printf("fds %s\n", open.c_str());
  return 0;
}
