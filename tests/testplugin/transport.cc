/*
 * Turns an already connected descriptor into a gRPC client channel: the factory only stores it,
 * and Connect prepares it and gives it away, so call Connect once per transport.
 */
#include "tests/testplugin/transport.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>

#include "internal/base/fd_hand_over.h"

namespace belmoric::testplugin {
namespace {

class FdTransport final : public Transport {
 public:
  FdTransport(int fd, bool small_windows) : fd_(fd), small_windows_(small_windows) {}

  std::shared_ptr<grpc::Channel> Connect() override {
    // gRPC's poller needs a non-blocking descriptor.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    grpc::ChannelArguments args;
    // -1 lifts gRPC's default 4 MiB limit on received messages.
    args.SetMaxReceiveMessageSize(-1);
    if (small_windows_) {
      // With bandwidth probing on, gRPC would enlarge the windows by itself, past the 64 KiB set
      // below.
      args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
      args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 64 * 1024);
    }
    return grpc::CreateCustomInsecureChannelFromFd("belmoric-agent", base::HandOverFd(fd_), args);
  }

 private:
  const int fd_;
  const bool small_windows_;
};

}  // namespace

std::unique_ptr<Transport> NewFdTransport(int fd, bool small_windows) {
  return std::make_unique<FdTransport>(fd, small_windows);
}

}  // namespace belmoric::testplugin
