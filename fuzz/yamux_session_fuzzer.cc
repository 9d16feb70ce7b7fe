#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/base/error.h"
#include "internal/base/task_group.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/session.h"

using namespace belmoric;

namespace {

// The ways a session may end when its peer sends arbitrary bytes and then closes.
bool ExpectedEnd(const base::Error& err) {
  return base::Is(err, yamux::ErrEndOfInput) || base::Is(err, yamux::ErrProtocol) ||
         base::Is(err, yamux::ErrRemoteFailed);
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    // The session may stop reading (and close) after a protocol error.
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

// The input is everything a peer sends before it closes its end; the session (server role, so that
// the peer's odd ids open streams) must end by itself with one of the expected errors, and every
// stream it accepted must be readable to its end or fail, never crash or hang.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int peer = fds[1];
  yamux::Options options;
  options.keep_alive = false;
  auto session = yamux::Session::Server(fds[0], fds[0], options);
  FUZZ_CHECK(session.has_value(), "the session starts");

  base::TaskGroup tasks;
  // What the session answers is read and dropped, so that its writes never wait on us.
  tasks.Go("drain", [peer] {
    std::vector<uint8_t> sink(64 * 1024);
    while (::read(peer, sink.data(), sink.size()) > 0) {
    }
  });
  tasks.Go("accept", [&session] {
    std::vector<uint8_t> buffer(16 * 1024);
    for (;;) {
      auto stream = (*session)->Accept();
      if (!stream) return;
      // Half of what the reader offers is taken directly, so that both the direct delivery and
      // the buffering of what a sink refuses are exercised.
      (*stream)->SetSink([](std::span<const uint8_t> data) { return data.size() / 2; });
      for (;;) {
        auto n = (*stream)->Read(buffer);
        if (!n || *n == 0) break;
      }
      (*stream)->ClearSink();
      (void)(*stream)->Close();
    }
  });

  SendAll(peer, data, size);
  ::shutdown(peer, SHUT_WR);
  (*session)->Done().Wait();
  auto err = (*session)->Err();
  FUZZ_CHECK(err.has_value(), "a session whose input ended has no error");
  FUZZ_CHECK(ExpectedEnd(*err), "the session ended with an unexpected error");
  // Closing the session closes its end, which ends the drain; the accept loop fails at once.
  (*session)->ForceClose();
  tasks.Wait();
  session->reset();
  ::close(peer);
  return 0;
}
