#include "internal/agent/signal_handling.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace belmoric::agent {
namespace {

int g_signal_write_fd = -1;

extern "C" void writeSignalToPipe(int signal_number, siginfo_t* info, void*) {
  const int saved_errno = errno;
  unsigned char byte = static_cast<unsigned char>(signal_number);
  if (isServiceManagerStop(signal_number, info->si_code, info->si_pid)) byte |= kFromServiceManager;
  [[maybe_unused]] ssize_t written = ::write(g_signal_write_fd, &byte, 1);
  errno = saved_errno;
}

int installSignalPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("belmoric-agent: cannot create the signal pipe");
    std::abort();
  }
  g_signal_write_fd = fds[1];
  struct sigaction action {};
  action.sa_sigaction = writeSignalToPipe;
  action.sa_flags = SA_RESTART | SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  // A hang-up (the terminal closed, a service manager's reload-less stop) ends the agent as a
  // terminate does: by its shutdown sequence, never with its plugins left to find a broken
  // session.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int stop_signal : {SIGINT, SIGTERM, SIGHUP}) {
    ::sigaction(stop_signal, &action, nullptr);
    sigaddset(&stop_signals, stop_signal);
  }
  // A mask survives exec: an agent started with these blocked (by a script, a supervisor, a
  // shell's job control) would keep every stop signal pending, and could only be killed. The
  // thread that takes them over is the one that lives for the whole run.
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  return fds[0];
}

}  // namespace

bool isServiceManagerStop(int signal_number, int code, pid_t sender) {
  return signal_number == SIGTERM && code == SI_USER && sender == 1;
}

int setupSignalHandling() {
  static const int read_fd = installSignalPipe();
  return read_fd;
}

void ignoreBrokenPipeSignal() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace belmoric::agent
