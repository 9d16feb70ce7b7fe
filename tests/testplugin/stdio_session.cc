#include "tests/testplugin/stdio_session.h"

#include <fcntl.h>
#include <grpcpp/create_channel_posix.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>

#include "internal/base/fd_hand_over.h"
#include "internal/base/mono_clock.h"
#include "internal/base/os_error.h"
#include "internal/yamux/errors.h"
#include "internal/yamux/frame.h"

namespace belmoric::testplugin {
namespace {

using Clock = std::chrono::steady_clock;

// As many pings as one write to a pipe takes whole: a write of at most PIPE_BUF bytes is never
// split, so that a frame the session writes on the same output cannot land inside the round.
std::vector<std::uint8_t> PingRound() {
  constexpr std::size_t kPings = PIPE_BUF / yamux::kHeaderSize;
  std::vector<std::uint8_t> round;
  round.reserve(kPings * yamux::kHeaderSize);
  for (std::uint32_t value = 1; value <= kPings; ++value) {
    const auto frame = yamux::EncodeHeader(
        {.type = yamux::FrameType::kPing, .flags = yamux::flags::kSyn, .length = value});
    round.insert(round.end(), frame.begin(), frame.end());
  }
  return round;
}

// The bytes waiting in the pipe of which `fd` is either end.
std::optional<std::size_t> Queued(int fd) {
  int bytes = 0;
  if (::ioctl(fd, FIONREAD, &bytes) != 0) return std::nullopt;
  return static_cast<std::size_t>(bytes);
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                  std::chrono::milliseconds::zero());
}

// Writes all of `bytes` to the non-blocking output, waiting for room until `deadline`.
base::Result<> WriteOutput(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return base::Fail(base::Wrap(base::ErrnoError(errno), "write"));
    pollfd room{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(Left(deadline).count())) == 0) {
      return base::Fail(base::Error("the agent stopped reading our output"));
    }
  }
  return {};
}

// Waits until the agent has read everything we wrote.
base::Result<> AwaitOutputTaken(Clock::time_point deadline) {
  for (;;) {
    auto queued = Queued(STDOUT_FILENO);
    if (!queued) return base::Fail(base::Wrap(base::ErrnoError(errno), "FIONREAD of the output"));
    if (*queued == 0) return {};
    if (Clock::now() >= deadline) {
      return base::Fail(base::Error("the agent stopped reading our output"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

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
  return grpc::CreateCustomInsecureChannelFromFd("belmoric-agent", base::HandOverFd(*fd), args);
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

base::Result<StdioSession::InputFill> StdioSession::FloodPings(std::chrono::milliseconds limit) {
  if (held_stdin_ < 0) return base::Fail(base::Error("flood-pings: reading has not stopped"));
  const int capacity = ::fcntl(held_stdin_, F_GETPIPE_SZ);
  if (capacity <= 0) {
    return base::Fail(base::Wrap(base::ErrnoError(errno), "flood-pings: pipe size"));
  }
  InputFill fill{.fd = held_stdin_, .queued = 0, .capacity = static_cast<std::size_t>(capacity)};
  const auto deadline = Clock::now() + limit;
  const std::vector<std::uint8_t> round = PingRound();
  // Full: within a page of the capacity, and two rounds of answers found no more room.
  int rounds_without_room = 0;
  while (rounds_without_room < 2 || fill.capacity - fill.queued >= PIPE_BUF) {
    if (Clock::now() >= deadline) {
      return base::Fail(base::Errorf("flood-pings: the input holds {} of {} bytes after {} ms",
                                     fill.queued, fill.capacity, limit.count()));
    }
    if (auto written = WriteOutput(round, deadline); !written) {
      return base::Fail(base::Wrap(written.error(), "flood-pings"));
    }
    if (auto taken = AwaitOutputTaken(deadline); !taken) {
      return base::Fail(base::Wrap(taken.error(), "flood-pings"));
    }
    // The agent answers what it has read at once; the pause covers the answering.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto queued = Queued(held_stdin_);
    if (!queued) return base::Fail(base::Wrap(base::ErrnoError(errno), "flood-pings: FIONREAD"));
    rounds_without_room = *queued == fill.queued ? rounds_without_room + 1 : 0;
    fill.queued = *queued;
  }
  return fill;
}

void StdioSession::WaitEnd() const {
  session_->Done().Wait();
}

}  // namespace belmoric::testplugin
