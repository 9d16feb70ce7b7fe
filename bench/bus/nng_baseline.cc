// The baseline: the same traffic over NNG's in-process transport.

#include <nng/nng.h>
#include <nng/protocol/pubsub0/pub.h>
#include <nng/protocol/pubsub0/sub.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/bus/transports.h"

namespace belmoric::bench {
namespace {

// NNG calls return 0 on success and an error code otherwise. Used where a failure would make the
// measurement meaningless, so it ends the process.
void Check(int rv, const char* what) {
  if (rv == 0) return;
  std::fprintf(stderr, "%s: %s\n", what, nng_strerror(rv));
  std::abort();
}

std::string NextUrl(const char* kind) {
  static std::atomic<int> next{0};
  return std::string("inproc://nng-") + kind + "-" + std::to_string(next++);
}

// Follows the same pattern as the fan-outs it is compared with, but calls NNG directly.
class NngFanout final : public FanoutTransport {
 public:
  explicit NngFanout(int subscribers) : subs_(subscribers) {
    std::string url = NextUrl("fanout");
    Check(nng_pub0_open(&pub_), "pub open");
    // The same per-subscriber queue at the publisher as the bus asks of its own facility.
    Check(nng_socket_set_int(pub_, NNG_OPT_SENDBUF, 512), "pub sendbuf");
    // Has to come before the dials below: without flags, nng_dial makes its first connection
    // attempt at once and fails if nobody is listening.
    Check(nng_listen(pub_, url.c_str(), nullptr, 0), "pub listen");
    for (auto& sub : subs_) {
      Check(nng_sub0_open(&sub), "sub open");
      // Twice the 64 frames that RunFanout lets a receiver fall behind, so one within the window
      // does not overflow its queue.
      Check(nng_socket_set_int(sub, NNG_OPT_RECVBUF, 128), "sub recvbuf");
      Check(nng_socket_set(sub, NNG_OPT_SUB_SUBSCRIBE, "", 0), "subscribe");
      Check(nng_dial(sub, url.c_str(), nullptr, 0), "sub dial");
    }
  }
  // Closes the publisher only. The subscribers are closed by Stop, which has to be called before
  // this.
  ~NngFanout() override { nng_close(pub_); }

  void Publish(const std::string& payload) override {
    // Without NNG_FLAG_ALLOC, nng_send copies the data and leaves the buffer to the caller, so the
    // const_cast does not lead to a write.
    Check(nng_send(pub_, const_cast<char*>(payload.data()), payload.size(), 0), "publish");
  }

  // A received message belongs to the caller and is freed here; after an error there is none to
  // free.
  bool Receive(int subscriber) override {
    nng_msg* msg = nullptr;
    if (nng_recvmsg(subs_[subscriber], &msg, 0) != 0) return false;
    nng_msg_free(msg);
    return true;
  }

  void Stop() override {
    for (auto& sub : subs_)
      nng_close(sub);
  }

 private:
  nng_socket pub_;
  std::vector<nng_socket> subs_;
};

class NngRequest final : public RequestTransport {
 public:
  NngRequest() : url_(NextUrl("request")) {
    Check(nng_rep0_open(&rep_), "rep open");
    Check(nng_listen(rep_, url_.c_str(), nullptr, 0), "rep listen");
    for (int i = 0; i < 4; ++i)
      servers_.emplace_back([this] { Serve(); });
  }
  // Closing the socket makes the servers' pending calls fail, which ends their loops; only then
  // can they be joined.
  ~NngRequest() override {
    nng_close(rep_);
    for (auto& server : servers_)
      server.join();
  }

  bool RoundTrip(const std::string& payload) override {
    nng_socket req;
    Check(nng_req0_open(&req), "req open");
    nng_socket_set_ms(req, NNG_OPT_SENDTIMEO, 10000);
    nng_socket_set_ms(req, NNG_OPT_RECVTIMEO, 10000);
    bool ok = nng_dial(req, url_.c_str(), nullptr, 0) == 0 &&
              nng_send(req, const_cast<char*>(payload.data()), payload.size(), 0) == 0;
    if (ok) {
      char* reply = nullptr;
      std::size_t size = 0;
      // With NNG_FLAG_ALLOC, NNG allocates the reply's buffer, which has to be given back through
      // nng_free with its size.
      ok = nng_recv(req, &reply, &size, NNG_FLAG_ALLOC) == 0;
      if (ok) nng_free(reply, size);
    }
    nng_close(req);
    return ok;
  }

 private:
  // A context per request, as the bus's serving loop does.
  void Serve() {
    // One handle per thread, used for receive and send in turn. It has no callback; the thread
    // waits for each operation before starting the next.
    nng_aio* aio = nullptr;
    Check(nng_aio_alloc(&aio, nullptr, nullptr), "aio");
    for (;;) {
      nng_ctx ctx;
      if (nng_ctx_open(&ctx, rep_) != 0) break;
      nng_ctx_recv(ctx, aio);
      nng_aio_wait(aio);
      if (nng_aio_result(aio) != 0) {
        nng_ctx_close(ctx);
        break;
      }
      // Sends the received message back as the reply, without a copy. A successful send takes
      // ownership of it; after a failed one it still belongs to this thread, which is why it is
      // freed below.
      nng_aio_set_msg(aio, nng_aio_get_msg(aio));
      nng_ctx_send(ctx, aio);
      nng_aio_wait(aio);
      if (nng_aio_result(aio) != 0) nng_msg_free(nng_aio_get_msg(aio));
      nng_ctx_close(ctx);
    }
    nng_aio_free(aio);
  }

  std::string url_;
  nng_socket rep_;
  std::vector<std::thread> servers_;
};

}  // namespace

std::unique_ptr<FanoutTransport> NewNngFanout(int subscribers) {
  return std::make_unique<NngFanout>(subscribers);
}

std::unique_ptr<RequestTransport> NewNngRequest() {
  return std::make_unique<NngRequest>();
}

}  // namespace belmoric::bench
