#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::yamux {

// The byte connection under a session: a descriptor to read from and one to write to (the two
// ends of a child's pipes, fd 0 and 1 of a plugin, or one socket used both ways).
//
// The link owns both descriptors and closes each once, when it is destroyed; it switches them to
// non-blocking mode so that a blocked read or write can be woken by Wake() through an eventfd.
// Reads happen on one thread and writes on another.
class FdLink {
 public:
  static base::Result<std::unique_ptr<FdLink>> Create(int read_fd, int write_fd);
  ~FdLink();
  FdLink(const FdLink&) = delete;
  FdLink& operator=(const FdLink&) = delete;

  // Reads what is there, waiting for at least one byte; 0 at the end of input. Fails with
  // ErrSessionShutdown once woken. `expect_data` says whether a read is likely to find bytes
  // already waiting; when not, the wait comes first, which saves a read that would find nothing.
  base::Result<std::size_t> ReadSome(std::uint8_t* out, std::size_t size, bool expect_data = true);

  // Writes `head` and then `body`, all of both; `blocked` runs each time the write has to wait
  // for the peer to read.
  base::Result<> WriteAll(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body,
                          const std::function<void()>& blocked);

  // One write of what `bytes` the link takes at once, without waiting: how many it took (0 when
  // it is full or failed; a failure shows again to the next WriteAll).
  std::size_t TryWrite(std::span<const std::uint8_t> bytes);
  // The same for `head` followed by `body`.
  std::size_t TryWrite(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);

  // Makes every wait of the link, now and later, return at once.
  void Wake();

 private:
  FdLink(int read_fd, int write_fd, int wake_fd, bool write_is_socket)
      : read_fd_(read_fd),
        write_fd_(write_fd),
        wake_fd_(wake_fd),
        write_is_socket_(write_is_socket) {}

  // One writev without SIGPIPE, as the system returns it.
  ssize_t WriteOnce(const iovec* iov, int count);
  // Waits until `fd` is ready for `events` or the link is woken; false when woken.
  base::Result<bool> WaitReady(int fd, short events);

  const int read_fd_;
  const int write_fd_;
  const int wake_fd_;
  const bool write_is_socket_;
};

// Blocks SIGPIPE on the calling thread for the rest of its life, so that the writes of links on
// it (which must never raise the signal) need not block it and unblock it again each time, two
// system calls a frame. Only for a thread that runs a session's or a bridge's own loop to its end.
void BlockBrokenPipeForGood();

// Reads exact amounts from a link through a buffer, so that small headers cost no system call
// each.
class LinkReader {
 public:
  explicit LinkReader(FdLink& link, std::size_t buffer_size = 64 * 1024)
      : link_(link), buffer_(buffer_size) {}

  // Fails with ErrEndOfInput when the input ends first.
  base::Result<> ReadFull(std::uint8_t* out, std::size_t size);
  base::Result<> Skip(std::size_t size);
  // The next `size` bytes (at most Capacity()) in the reader's own buffer, copied nowhere; valid
  // until the next call. Fails like ReadFull.
  base::Result<std::span<const std::uint8_t>> ReadView(std::size_t size);
  std::size_t Capacity() const { return buffer_.size(); }

 private:
  base::Result<> Fill();

  FdLink& link_;
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  // The last read took as much as it asked for, so more is probably waiting.
  bool last_read_full_ = true;
};

}  // namespace belmoric::yamux
