/*
 * Runs an epoll loop on one thread that carries many streams over socketpairs. Attach builds a
 * bridge on the calling thread and queues it under mu_; stream watchers queue ids the same way,
 * and an eventfd wakes the loop. Each turn first swaps out both queues, takes over the new bridges
 * and pumps the queued ids, then sleeps in epoll_wait and pumps the sockets it reports. The map of
 * served bridges belongs to the loop thread and needs no lock. Stop sets a flag, and the loop then
 * aborts what is left before it exits.
 */
#include "internal/yamux/bridge/socket_bridges.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "internal/base/os_error.h"
#include "internal/yamux/bridge/socket_bridge.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/fd_link.h"

namespace belmoric::yamux {
namespace {

// The epoll data of the wake-up descriptor; bridges count from 1.
constexpr std::uint64_t kWakeId = 0;
// Edge-triggered: readiness is reported when it changes, so a bridge has to remember input it left
// on its socket.
constexpr std::uint32_t kSocketEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

base::Result<> SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "set non-blocking"));
  }
  return {};
}

}  // namespace

// Sized once here and not resized, because each bridge keeps a span into it.
SocketBridges::SocketBridges() : scratch_(kScratch) {}

// The thread is joined first, since the loop uses both descriptors without the lock.
SocketBridges::~SocketBridges() {
  Stop();
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// A set epoll_fd_ marks the loop as started, so it is assigned after the last step that can fail.
// A failure puts wake_fd_ back to -1, and the next Attach tries again.
base::Result<> SocketBridges::StartLocked() {
  if (epoll_fd_ >= 0) return {};
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "eventfd"));
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeId}};
  if (epoll_fd < 0 || ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    // Saved because close may overwrite errno.
    const int code = errno;
    if (epoll_fd >= 0) ::close(epoll_fd);
    ::close(std::exchange(wake_fd_, -1));
    return base::Fail(base::Wrap(base::ErrnoError(code), "epoll"));
  }
  epoll_fd_ = epoll_fd;
  // The loop's writes to the session's link go out on this thread.
  tasks_.Go("yamux bridges", [this] {
    BlockBrokenPipeForGood();
    Loop();
  });
  return {};
}

base::Result<int> SocketBridges::Attach(std::shared_ptr<Stream> stream,
                                        std::function<void()> ended) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    stream->Reset();
    return base::Fail(base::Wrap(base::ErrnoError(errno), "socketpair"));
  }
  for (int fd : fds) {
    if (auto ok = SetNonBlocking(fd); !ok) {
      ::close(fds[0]);
      ::close(fds[1]);
      // No bridge owns the stream or the descriptors yet, so all three are let go by hand.
      stream->Reset();
      return base::Fail(ok.error());
    }
  }
  const std::uint64_t id = next_id_.fetch_add(1);
  auto bridge = std::make_unique<SocketBridge>(std::move(stream), fds[1], scratch_);
  // Hooked up before the loop can see it, and without our lock: the stream calls back with the
  // session's lock held, which comes before ours. A change reported before the loop has the
  // bridge is looked at again when it takes the bridge over.
  bridge->stream().SetWatcher([this, id] { StreamChanged(id); });
  // The bridge clears the sink before it lets go of the socket.
  bridge->stream().SetSink(
      [raw = bridge.get()](std::span<const std::uint8_t> data) { return raw->Offer(data); });
  base::MutexLock lock(mu_);
  base::Result<> started =
      stopped_ ? base::Result<>(base::Fail(ErrSessionShutdown)) : StartLocked();
  if (!started) {
    // Abort and the bridge's destructor call into the stream, whose session lock comes before
    // ours. The destructor closes fds[1], which leaves fds[0] to close here.
    lock.Unlock();
    bridge->Abort();
    bridge.reset();
    ::close(fds[0]);
    return base::Fail(started.error());
  }
  attached_.push_back({id, std::move(bridge), std::move(ended)});
  // Queued together with the bridge, so its first turn pumps it even if nothing has been reported.
  signalled_.insert(id);
  active_.fetch_add(1);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  return fds[0];
}

void SocketBridges::StreamChanged(std::uint64_t id) {
  base::MutexLock lock(mu_);
  // A non-empty set already has a wake-up on its way. If ids 3, 5 and 3 arrive before the loop's
  // turn, one write is made and the set holds 3 and 5.
  const bool first = signalled_.empty();
  signalled_.insert(id);
  if (first) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void SocketBridges::Stop() {
  {
    base::MutexLock lock(mu_);
    stopped_ = true;
    if (wake_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
  }
  // Waits without mu_, which the loop needs to see the flag.
  tasks_.Wait();
}

void SocketBridges::Serve(std::uint64_t id, std::uint32_t socket_events, bool stream_changed) {
  auto found = bridges_.find(id);
  // An id may be signalled before its bridge is taken over or after it has ended. Ids count up and
  // are not descriptors, so a late event cannot reach a newer bridge.
  if (found == bridges_.end()) return;
  Served& served = found->second;
  SocketBridge& bridge = *served.bridge;
  bridge.Pump(socket_events, stream_changed);
  if (bridge.Finished()) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, bridge.socket_fd(), nullptr);
    // Moved out and uncounted first, so `ended` runs when the map and Active() no longer include
    // this bridge.
    Served ending = std::move(served);
    bridges_.erase(found);
    active_.fetch_sub(1);
    Finish(ending);
    return;
  }
  if (bridge.WantsWritable() != served.watching_writable) {
    served.watching_writable = bridge.WantsWritable();
    epoll_event interest{.events = kSocketEvents | (served.watching_writable ? EPOLLOUT : 0u),
                         .data = {.u64 = id}};
    // Modifying the entry makes epoll check readiness again, so room that appeared since the last
    // full send is still reported.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, bridge.socket_fd(), &interest) != 0) {
      bridge.Abort();
      // After Abort the bridge is finished, so this call removes it and goes no deeper; `served`
      // is dangling afterwards.
      Serve(id, 0, false);
    }
  }
}

void SocketBridges::Finish(Served& served) {
  served.bridge.reset();
  if (served.ended) served.ended();
}

bool SocketBridges::ServeSignalled() {
  std::vector<Attached> attached;
  std::set<std::uint64_t> signalled;
  bool stopped = false;
  {
    base::MutexLock lock(mu_);
    attached.swap(attached_);
    signalled.swap(signalled_);
    stopped = stopped_;
  }
  // Taken over before the ids are served, so a new bridge's own id finds it. One that epoll
  // refused is aborted here and removed by that same id.
  for (auto& [id, bridge, ended] : attached) {
    epoll_event interest{.events = kSocketEvents, .data = {.u64 = id}};
    const bool watched = ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, bridge->socket_fd(), &interest) == 0;
    if (!watched) bridge->Abort();
    bridges_.emplace(id, Served{.bridge = std::move(bridge), .ended = std::move(ended)});
  }
  for (std::uint64_t id : signalled)
    Serve(id, 0, true);
  return !stopped;
}

void SocketBridges::Loop() {
  std::array<epoll_event, 64> events{};
  while (ServeSignalled()) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0 && errno != EINTR) {
      // Nothing can be served any more: the next turn takes in what was attached and ends.
      base::MutexLock lock(mu_);
      stopped_ = true;
      continue;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kWakeId) {
        std::uint64_t count;
        // Resets the counter, or epoll_wait would return at once. The queues are swapped after
        // this read, so a later signal leaves the counter set and is not lost.
        [[maybe_unused]] ssize_t read = ::read(wake_fd_, &count, sizeof count);
        continue;
      }
      Serve(events[i].data.u64, events[i].events, false);
    }
  }
  for (auto& [id, served] : bridges_)
    served.bridge->Abort();
  // Uncounted before the callbacks run, as in Serve.
  active_.fetch_sub(bridges_.size());
  for (auto& [id, served] : bridges_)
    Finish(served);
  bridges_.clear();
}

}  // namespace belmoric::yamux
