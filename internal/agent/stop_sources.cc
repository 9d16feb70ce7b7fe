/*
 * Blocks a thread until a stop signal arrives through the signal pipe or one of several close-once
 * sources closes. Since poll only understands descriptors, a CloseWatcher turns each close into a
 * write to an eventfd, which is polled next to the pipe. The eventfd only wakes the loop; which
 * source closed is found by asking the sources themselves.
 */
#include "internal/agent/stop_sources.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>

#include "internal/agent/signal_handling.h"

namespace belmoric::agent {
namespace {

// Wakes the poll of the main task when one of the close-once sources closes. The callbacks are
// removed (waiting for one in progress) before the descriptor goes.
class CloseWatcher {
 public:
  explicit CloseWatcher(std::initializer_list<const base::Signal*> signals)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) {
      std::perror("belmoric-agent: cannot create the stop-cause event");
      std::abort();
    }
    for (const base::Signal* signal : signals) {
      // Copied so that the callback holds the plain descriptor and not a pointer to the watcher.
      const int fd = fd_;
      watches_.push_back({signal, signal->OnClose([fd] {
                            const std::uint64_t one = 1;
                            [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
                          })});
    }
  }
  ~CloseWatcher() {
    for (const Watch& watch : watches_) {
      // An id of 0 is taken to mean that no callback is registered, so there is nothing to remove.
      if (watch.id != 0) watch.signal->RemoveOnClose(watch.id);
    }
    ::close(fd_);
  }
  CloseWatcher(const CloseWatcher&) = delete;
  CloseWatcher& operator=(const CloseWatcher&) = delete;

  int fd() const { return fd_; }
  // Reading an eventfd resets its counter to zero, so several closes are cleared by one read.
  // Without this, poll would keep returning at once.
  void Drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
  }

 private:
  struct Watch {
    const base::Signal* signal;
    base::Signal::CallbackId id;
  };
  const int fd_;
  std::vector<Watch> watches_;
};

// The order of the tests decides between sources closed together: with archive and delete both
// closed, archive is reported.
std::optional<StopEvent> closedSource(const StopSources& sources) {
  if (sources.archive_requested.IsClosed()) return StopEvent{StopCause::kArchiveRequest};
  if (sources.delete_requested.IsClosed()) return StopEvent{StopCause::kDeleteRequest};
  if (sources.service_manager.IsClosed()) return StopEvent{StopCause::kServiceManager};
  if (sources.shutdown_requests.Ready().IsClosed()) return StopEvent{StopCause::kShutdownRequest};
  return std::nullopt;
}

// Takes one byte from the pipe, or nothing when the read yields none; the pipe is non-blocking, so
// this does not wait.
std::optional<StopEvent> takeSignal(int signal_fd) {
  unsigned char byte = 0;
  ssize_t n = ::read(signal_fd, &byte, 1);
  if (n != 1) return std::nullopt;
  // The top bit is a marker and the rest the signal number: SIGTERM (15) from the service manager
  // arrives as 0x8F, and clearing 0x80 gives 15 again.
  if (byte & kFromServiceManager) {
    return StopEvent{StopCause::kServiceManager, byte & ~kFromServiceManager};
  }
  return StopEvent{StopCause::kOsSignal, byte};
}

// Waits until a signal can be taken from `signal_fd` (returned) or `closed()` holds (nothing);
// `closed()` is asked again whenever one of the watched sources closes.
std::optional<StopEvent> awaitSignalOr(const CloseWatcher& watcher, int signal_fd,
                                       const std::function<bool()>& closed) {
  std::array<pollfd, 2> fds = {pollfd{watcher.fd(), POLLIN, 0}, pollfd{signal_fd, POLLIN, 0}};
  while (true) {
    // Asked before each poll, so a source that is already closed wins over a signal waiting in the
    // pipe. A close just after this test is not lost: the watcher was registered earlier, and its
    // write makes the poll return.
    if (closed()) return std::nullopt;
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("belmoric-agent: waiting for a stop cause failed");
      std::abort();
    }
    if (fds[1].revents & POLLIN) {
      if (auto event = takeSignal(signal_fd)) return event;
    }
    // Drained before closed() is asked again; a close that comes after the drain makes the
    // descriptor readable anew.
    if (fds[0].revents & POLLIN) watcher.Drain();
  }
}

}  // namespace

const base::Signal& getServiceShutdownChan() {
  static const base::Signal signal;
  return signal;
}

StopEvent waitForStopCause(const StopSources& sources) {
  CloseWatcher watcher({&sources.archive_requested, &sources.delete_requested,
                        &sources.service_manager, &sources.shutdown_requests.Ready()});
  // Filled by the predicate below. The wait returns without a signal only after the predicate
  // found a closed source, so one of the two optionals has a value.
  std::optional<StopEvent> closed;
  const std::optional<StopEvent> signal = awaitSignalOr(watcher, sources.signal_fd, [&] {
    closed = closedSource(sources);
    return closed.has_value();
  });
  return signal ? *signal : *closed;
}

std::optional<StopEvent> waitForSignal(int signal_fd, const base::Signal& until) {
  CloseWatcher watcher({&until});
  return awaitSignalOr(watcher, signal_fd, [&] { return until.IsClosed(); });
}

}  // namespace belmoric::agent
