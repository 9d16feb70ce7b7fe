/*
 * Gives a session calls that wait on descriptors which are themselves non-blocking: when one is
 * not ready, WaitReady polls it together with an eventfd, and a write to that eventfd ends the
 * wait with ErrSessionShutdown. LinkReader sits on FdLink::ReadSome and hands out exact amounts,
 * keeping bytes read ahead between begin_ and end_. A socket can suppress SIGPIPE per call, while
 * a pipe needs the signal masked around writev.
 */
#include "internal/yamux/fd_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/os_error.h"
#include "internal/yamux/errors.h"

namespace belmoric::yamux {
namespace {

// O_NONBLOCK belongs to the open file description, so other holders of a duplicate see the change
// too.
base::Result<> SetNonBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "set non-blocking"));
  }
  return {};
}

bool IsSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Set on a thread that keeps SIGPIPE blocked for the rest of its life.
thread_local bool broken_pipe_blocked_for_good = false;

sigset_t BrokenPipeOnly() {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  return pipe_only;
}

// writev on a pipe whose reader has gone, without the process-killing SIGPIPE: the signal is
// blocked on this thread for the call (unless it is for good), and taken off again if the write
// raised it.
ssize_t WritevWithoutSigpipe(int fd, const iovec* iov, int count) {
  const sigset_t pipe_only = BrokenPipeOnly();
  sigset_t previous;
  if (!broken_pipe_blocked_for_good) pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::writev(fd, iov, count);
  const int saved = errno;
  // While blocked, a SIGPIPE raised by writev stays pending, and restoring the old mask would
  // deliver it. The zero timeout makes sigtimedwait take it or return at once, so only EINTR
  // repeats the loop.
  if (n < 0 && saved == EPIPE) {
    const timespec no_wait{};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) < 0 && errno == EINTR) {
    }
  }
  if (!broken_pipe_blocked_for_good) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The callers choose between retrying, waiting and failing by errno, which the signal calls
  // above may have changed.
  errno = saved;
  return n;
}

// A pipe that holds a frame of the largest size and more, so that writing one rarely waits for
// the reader to take part of it first (the usual 64 KiB is just short of a 64 KiB frame with its
// header). Where the system refuses, the pipe stays as it is.
constexpr int kPipeCapacity = 256 * 1024;

void WidenIfPipe(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeCapacity);
}

}  // namespace

void BlockBrokenPipeForGood() {
  const sigset_t pipe_only = BrokenPipeOnly();
  // The flag is set only on success; otherwise WritevWithoutSigpipe goes on masking the signal
  // around each write.
  if (pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr) == 0) broken_pipe_blocked_for_good = true;
}

// Ownership passes only with the returned link: on an error no FdLink exists to close the
// descriptors, so they stay open, possibly already non-blocking.
base::Result<std::unique_ptr<FdLink>> FdLink::Create(int read_fd, int write_fd) {
  if (auto ok = SetNonBlocking(read_fd); !ok) return base::Fail(ok.error());
  if (auto ok = SetNonBlocking(write_fd); !ok) return base::Fail(ok.error());
  WidenIfPipe(read_fd);
  if (write_fd != read_fd) WidenIfPipe(write_fd);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "eventfd"));
  return std::unique_ptr<FdLink>(new FdLink(read_fd, write_fd, wake_fd, IsSocket(write_fd)));
}

FdLink::~FdLink() {
  ::close(read_fd_);
  // With one socket used both ways, a second close could hit an unrelated descriptor that had
  // meanwhile been given the same number.
  if (write_fd_ != read_fd_) ::close(write_fd_);
  ::close(wake_fd_);
}

// Nothing reads the eventfd back, so it stays readable after the first call and later polls return
// at once as well.
void FdLink::Wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

base::Result<bool> FdLink::WaitReady(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Wrap(base::ErrnoError(errno), "poll"));
    // The wake-up wins when both descriptors report. Otherwise errors and hang-ups on `fd` count
    // as ready too, and the read or write that follows brings out the cause.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

base::Result<std::size_t> FdLink::ReadSome(std::uint8_t* out, std::size_t size, bool expect_data) {
  if (!expect_data) {
    auto ready = WaitReady(read_fd_, POLLIN);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(ErrSessionShutdown);
  }
  for (;;) {
    const ssize_t n = ::read(read_fd_, out, size);
    // A size of 0 would also give 0 here and pass for the end of input, so callers ask for at
    // least one byte.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "read"));
    }
    auto ready = WaitReady(read_fd_, POLLIN);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(ErrSessionShutdown);
  }
}

ssize_t FdLink::WriteOnce(const iovec* iov, int count) {
  // A peer that went away must give an error here, never a SIGPIPE.
  if (!write_is_socket_) return WritevWithoutSigpipe(write_fd_, iov, count);
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  return ::sendmsg(write_fd_, &msg, MSG_NOSIGNAL);
}

std::size_t FdLink::TryWrite(std::span<const std::uint8_t> bytes) {
  const iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  for (;;) {
    const ssize_t n = WriteOnce(&iov, 1);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

std::size_t FdLink::TryWrite(std::span<const std::uint8_t> head,
                             std::span<const std::uint8_t> body) {
  const iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                        {const_cast<std::uint8_t*>(body.data()), body.size()}};
  for (;;) {
    const ssize_t n = WriteOnce(iov, body.empty() ? 1 : 2);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

base::Result<> FdLink::WriteAll(std::span<const std::uint8_t> head,
                                std::span<const std::uint8_t> body,
                                const std::function<void()>& blocked) {
  while (!head.empty() || !body.empty()) {
    iovec iov[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                    {const_cast<std::uint8_t*>(body.data()), body.size()}};
    const ssize_t n = head.empty() ? WriteOnce(&iov[1], 1) : WriteOnce(iov, 2);
    if (n > 0) {
      auto written = static_cast<std::size_t>(n);
      // With 12 bytes of head and 100 of body, a write of 50 uses up the head and 38 of the body;
      // the next pass sends the remaining 62 alone.
      const std::size_t from_head = std::min(written, head.size());
      head = head.subspan(from_head);
      body = body.subspan(written - from_head);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    }
    if (n == 0) return base::Fail(base::Error("short write"));
    blocked();
    auto ready = WaitReady(write_fd_, POLLOUT);
    if (!ready) return base::Fail(ready.error());
    if (!*ready) return base::Fail(ErrSessionShutdown);
  }
  return {};
}

// Throws away the buffer's contents, so callers must have used them up first (begin_ == end_).
base::Result<> LinkReader::Fill() {
  begin_ = 0;
  end_ = 0;
  auto n = link_.ReadSome(buffer_.data(), buffer_.size(), last_read_full_);
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(ErrEndOfInput);
  end_ = *n;
  last_read_full_ = *n == buffer_.size();
  return {};
}

base::Result<> LinkReader::ReadFull(std::uint8_t* out, std::size_t size) {
  while (size > 0) {
    // What the buffer cannot hold anyway goes straight to its place, one copy fewer.
    if (begin_ == end_ && size >= buffer_.size()) {
      // Allowed only with an empty buffer, or these bytes would overtake the buffered ones.
      auto n = link_.ReadSome(out, size, last_read_full_);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(ErrEndOfInput);
      last_read_full_ = *n == size;
      out += *n;
      size -= *n;
      continue;
    }
    if (begin_ == end_) {
      if (auto ok = Fill(); !ok) return ok;
    }
    const std::size_t take = std::min(size, end_ - begin_);
    std::memcpy(out, buffer_.data() + begin_, take);
    begin_ += take;
    out += take;
    size -= take;
  }
  return {};
}

base::Result<std::span<const std::uint8_t>> LinkReader::ReadView(std::size_t size) {
  if (size > buffer_.size())
    return base::Fail(base::Errorf("{} bytes exceed the read buffer", size));
  if (end_ - begin_ < size) {
    // What is there moves to the front only when the rest would not fit behind it.
    if (buffer_.size() - begin_ < size) {
      // For example, with a 65536-byte buffer, begin_ at 65530 and end_ at 65536, a request for 12
      // has only 6 bytes of space from begin_: the 6 held bytes move to the front and up to 65530
      // more can follow.
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    while (end_ - begin_ < size) {
      // Never 0: begin_ + size fits in the buffer by now, and end_ is still below it.
      const std::size_t room = buffer_.size() - end_;
      auto n = link_.ReadSome(buffer_.data() + end_, room, last_read_full_);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Fail(ErrEndOfInput);
      last_read_full_ = *n == room;
      end_ += *n;
    }
  }
  const auto view = std::span<const std::uint8_t>(buffer_).subspan(begin_, size);
  // The bytes count as consumed but stay in place until a later call refills or shifts the buffer,
  // which is what ends the view's life.
  begin_ += size;
  return view;
}

base::Result<> LinkReader::Skip(std::size_t size) {
  while (size > 0) {
    if (begin_ == end_) {
      if (auto ok = Fill(); !ok) return ok;
    }
    const std::size_t take = std::min(size, end_ - begin_);
    begin_ += take;
    size -= take;
  }
  return {};
}

}  // namespace belmoric::yamux
