// One yamux stream between two of our sessions on a pair of pipes, the transport of a plugin's
// stdio, against the same bytes over the raw pipes, measured in the same run: throughput of a
// one-way stream of 64 KiB writes, and the round trip of a small message through an echo. Prints
// yamux as multiples of the raw pipes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bench/common/ratio_reporter.h"
#include "bench/common/repetition_defaults.h"
#include "internal/base/task_group.h"
#include "internal/yamux/session.h"

namespace belmoric::bench {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kMessage = 64;

// One end of a byte stream: a raw socket or a yamux stream.
class End {
 public:
  virtual ~End() = default;
  // 0 at the end of the stream; any failure aborts the benchmark.
  virtual std::size_t Read(std::span<std::uint8_t> out) = 0;
  virtual void Write(std::span<const std::uint8_t> data) = 0;
  virtual void CloseWrite() = 0;

  void ReadExactly(std::span<std::uint8_t> out) {
    while (!out.empty()) {
      const std::size_t n = Read(out);
      if (n == 0) std::abort();
      out = out.subspan(n);
    }
  }
};

// The near or far end of two pipes, one for each direction.
class PipeEnd final : public End {
 public:
  PipeEnd(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~PipeEnd() override {
    ::close(read_fd_);
    CloseWrite();
  }
  std::size_t Read(std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(read_fd_, out.data(), out.size());
    if (n < 0) std::abort();
    return static_cast<std::size_t>(n);
  }
  void Write(std::span<const std::uint8_t> data) override {
    while (!data.empty()) {
      const ssize_t n = ::write(write_fd_, data.data(), data.size());
      if (n <= 0) std::abort();
      data = data.subspan(static_cast<std::size_t>(n));
    }
  }
  void CloseWrite() override {
    if (write_fd_ >= 0) ::close(std::exchange(write_fd_, -1));
  }

 private:
  const int read_fd_;
  int write_fd_;
};

class StreamEnd final : public End {
 public:
  explicit StreamEnd(std::shared_ptr<yamux::Stream> stream) : stream_(std::move(stream)) {}
  std::size_t Read(std::span<std::uint8_t> out) override {
    auto n = stream_->Read(out);
    if (!n) std::abort();
    return *n;
  }
  void Write(std::span<const std::uint8_t> data) override {
    if (!stream_->Write(data)) std::abort();
  }
  void CloseWrite() override {
    if (!stream_->CloseWrite()) std::abort();
  }

 private:
  std::shared_ptr<yamux::Stream> stream_;
};

// What the near end reads and writes, and the far end's two descriptors, as a plugin's standard
// output and input connect it to the agent.
struct Pipes {
  int near_read, near_write, far_read, far_write;
};

Pipes TwoPipes() {
  int up[2], down[2];
  if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) std::abort();
  return {.near_read = down[0], .near_write = up[1], .far_read = up[0], .far_write = down[1]};
}

// A connected pair of ends; the far one is served by `serve` on a task of its own until the near
// one finishes writing.
class Link {
 public:
  Link(bool through_yamux, std::function<void(End&)> serve) {
    const Pipes pipes = TwoPipes();
    if (through_yamux) {
      auto client = yamux::Session::Client(pipes.near_read, pipes.near_write);
      auto server = yamux::Session::Server(pipes.far_read, pipes.far_write);
      if (!client || !server) std::abort();
      client_ = std::move(*client);
      server_ = std::move(*server);
      auto opened = client_->Open();
      auto accepted = server_->Accept();
      if (!opened || !accepted) std::abort();
      near_ = std::make_unique<StreamEnd>(*opened);
      far_ = std::make_unique<StreamEnd>(*accepted);
    } else {
      near_ = std::make_unique<PipeEnd>(pipes.near_read, pipes.near_write);
      far_ = std::make_unique<PipeEnd>(pipes.far_read, pipes.far_write);
    }
    tasks_.Go("far end", [this, serve = std::move(serve)] { serve(*far_); });
  }
  ~Link() {
    near_->CloseWrite();
    tasks_.Wait();
  }

  End& near() { return *near_; }

 private:
  std::unique_ptr<yamux::Session> client_;
  std::unique_ptr<yamux::Session> server_;
  std::unique_ptr<End> near_;
  std::unique_ptr<End> far_;
  base::TaskGroup tasks_;
};

void Sink(End& end) {
  std::vector<std::uint8_t> buffer(kChunk);
  while (end.Read(buffer) != 0) {
  }
}

void Echo(End& end) {
  std::vector<std::uint8_t> buffer(kChunk);
  for (;;) {
    const std::size_t n = end.Read(buffer);
    if (n == 0) return;
    end.Write(std::span(buffer).first(n));
  }
}

void BM_Throughput(benchmark::State& state, bool through_yamux) {
  Link link(through_yamux, Sink);
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  for (auto _ : state)
    link.near().Write(chunk);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kChunk));
}

void BM_RoundTrip(benchmark::State& state, bool through_yamux) {
  Link link(through_yamux, Echo);
  std::vector<std::uint8_t> message(kMessage, 0x33);
  for (auto _ : state) {
    link.near().Write(message);
    link.near().ReadExactly(message);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(BM_Throughput, raw, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Throughput, yamux, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, raw, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, yamux, true)->UseRealTime();

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  // A pipe whose reader has gone fails the write instead of ending the program.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<char*> args = belmoric::bench::WithRepetitionDefaults(argc, argv, 5);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  belmoric::bench::RatioReporter reporter(belmoric::bench::CaseThenImplSlot,
                                          {.baseline = "raw", .others = {"yamux"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
