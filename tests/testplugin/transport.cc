#include "tests/testplugin/transport.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>

namespace belmoric::testplugin {
namespace {

class FdTransport final : public Transport {
 public:
  explicit FdTransport(int fd) : fd_(fd) {}

  std::shared_ptr<grpc::Channel> Connect() override {
    // gRPC's poller needs a non-blocking descriptor.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    return grpc::CreateCustomInsecureChannelFromFd("belmoric-agent", fd_, args);
  }

 private:
  const int fd_;
};

}  // namespace

std::unique_ptr<Transport> NewFdTransport(int fd) {
  return std::make_unique<FdTransport>(fd);
}

}  // namespace belmoric::testplugin
