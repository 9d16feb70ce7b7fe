#include "tests/testplugin/stdio_session.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/mono_clock.h"
#include "internal/base/os_error.h"
#include "internal/yamux/errors.h"

namespace belmoric::testplugin {

base::Result<std::unique_ptr<StdioSession>> StdioSession::Start() {
  auto session = yamux::Session::Server(STDIN_FILENO, STDOUT_FILENO);
  if (!session) return base::Fail(session.error());
  return std::unique_ptr<StdioSession>(new StdioSession(std::move(*session)));
}

StdioSession::~StdioSession() {
  bridges_.Stop();
  session_->ForceClose();
  if (held_stdin_ >= 0) ::close(held_stdin_);
  if (stand_in_writer_ >= 0) ::close(stand_in_writer_);
}

std::shared_ptr<grpc::Channel> StdioSession::Connect() {
  auto stream = session_->Open();
  if (!stream) return nullptr;
  auto fd = bridges_.Attach(*stream);
  if (!fd) return nullptr;
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomInsecureChannelFromFd("belmoric-agent", *fd, args);
}

std::vector<int> StdioSession::OpenStreams(int count, std::chrono::milliseconds wait) {
  std::vector<std::shared_ptr<yamux::Stream>> opened;
  std::vector<int> refused;
  for (int i = 1; i <= count; ++i) {
    auto stream = session_->Open();
    if (!stream) {
      refused.push_back(i);
      continue;
    }
    opened.push_back(*stream);
  }
  // A refusal arrives as a reset; a stream the agent keeps waits in its backlog and times out
  // here. The deadline is one for all, so the whole step waits `wait` at most.
  const auto deadline = base::Monotonic().After(wait);
  for (std::size_t i = 0; i < opened.size(); ++i) {
    opened[i]->SetReadDeadline(deadline);
    std::uint8_t byte;
    auto n = opened[i]->Read(std::span(&byte, 1));
    if (!n && base::Is(n.error(), yamux::ErrStreamReset)) {
      refused.push_back(static_cast<int>(i) + 1);
    } else {
      opened[i]->SetReadDeadline(base::MonoClock::time_point::max());
      idle_streams_.push_back(opened[i]);
    }
  }
  return refused;
}

base::Result<> StdioSession::StopReading() {
  if (held_stdin_ >= 0) return {};
  int stand_in[2];
  if (::pipe2(stand_in, O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "pipe"));
  }
  held_stdin_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  // The session reads fd 0; from now on that is a pipe nobody writes to.
  if (held_stdin_ < 0 || ::dup2(stand_in[0], STDIN_FILENO) < 0) {
    const int code = errno;
    ::close(stand_in[0]);
    ::close(stand_in[1]);
    return base::Fail(base::Wrap(base::ErrnoError(code), "replace standard input"));
  }
  ::close(stand_in[0]);
  stand_in_writer_ = stand_in[1];
  return {};
}

void StdioSession::WaitEnd() const {
  session_->Done().Wait();
}

}  // namespace belmoric::testplugin
