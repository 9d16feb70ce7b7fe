#include "bench/plugincall/plain_relay.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/yamux/fd_link.h"

namespace belmoric::bench {
namespace {

constexpr int kPipeCapacity = 256 * 1024;

// Copies `from` to `to` until `from` ends or either fails. A reader that went away is a failure
// of the write, not a signal that ends the process.
void Copy(int from, int to, std::size_t chunk) {
  yamux::BlockBrokenPipeForGood();
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t written = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      done += written;
    }
  }
}

}  // namespace

PlainRelay::PlainRelay(base::UniqueFd socket, base::UniqueFd pipe_in, base::UniqueFd pipe_out)
    : socket_(std::move(socket)), pipe_in_(std::move(pipe_in)), pipe_out_(std::move(pipe_out)) {
  (void)::fcntl(pipe_in_.get(), F_SETPIPE_SZ, kPipeCapacity);
  (void)::fcntl(pipe_out_.get(), F_SETPIPE_SZ, kPipeCapacity);
  tasks_.Go("relay in", [this] {
    Copy(pipe_in_.get(), socket_.get(), kChunk);
    ::shutdown(socket_.get(), SHUT_WR);
  });
  tasks_.Go("relay out", [this] {
    Copy(socket_.get(), pipe_out_.get(), kChunk);
    pipe_out_.reset();
  });
}

void PlainRelay::Shutdown() {
  ::shutdown(socket_.get(), SHUT_RDWR);
}

PlainRelay::~PlainRelay() {
  Shutdown();
  tasks_.Wait();
}

}  // namespace belmoric::bench
