// Publish fan-out and request round trips over the bus's messaging facility and over the bus
// itself, each against NNG's in-process transport in the same run. Prints ratios at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bus/transports.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/bus_v1.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;

// Frames a subscriber may be behind the publisher: half its queue, so that one that keeps up
// never loses a frame. The publisher checks every chunk of frames.
constexpr std::uint64_t kWindow = 64;
constexpr int kChunk = 16;
// Longer than any subscriber that keeps up needs; what is missing then was dropped.
constexpr std::chrono::seconds kPatience{2};

// A set-up step that fails leaves nothing worth measuring.
template <class T>
T Must(base::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().Message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

std::string NextAddress(const char* kind) {
  static std::atomic<int> next{0};
  return std::string("inproc://bench-") + kind + "-" + std::to_string(next++);
}

class NoSettings final : public core::AgentConfigInterface {
 public:
  std::string GetConfigFilePath() const override { return {}; }
  std::int64_t GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return {}; }
  std::int64_t GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  std::int64_t GetRpcDefaultTimeoutSeconds() const override { return 10; }
};

std::unique_ptr<bus::v1::Bus> MakeBus() {
  static NoSettings settings;
  return Must(bus::v1::NewBus(&settings), "bus");
}

class SocketFanout final : public FanoutTransport {
 public:
  explicit SocketFanout(int subscribers) {
    std::string address = NextAddress("fanout");
    Must(pub_->Listen(address), "listen");
    for (int i = 0; i < subscribers; ++i) {
      auto sub = bus::socket::NewSubSocket();
      Must(sub->SetOption(bus::socket::kOptionSubscribe, std::string()), "subscribe");
      Must(sub->Dial(address), "dial");
      subs_.push_back(sub);
    }
  }
  void Publish(const std::string& payload) override { (void)pub_->Send(payload); }
  bool Receive(int subscriber) override { return subs_[subscriber]->Recv().has_value(); }
  void Stop() override {
    for (auto& sub : subs_)
      (void)sub->Close();
  }

 private:
  bus::socket::SocketPtr pub_ = bus::socket::NewPubSocket();
  std::vector<bus::socket::SocketPtr> subs_;
};

class BusFanout final : public FanoutTransport {
 public:
  explicit BusFanout(int subscribers) {
    for (int i = 0; i < subscribers; ++i) {
      subs_.push_back(Must(bus_->Subscribe("bench.v1.events", {}), "subscribe"));
    }
  }
  void Publish(const std::string& payload) override {
    (void)bus_->Publish("bench.v1.events", "bench.topic", "bench", {}, payload);
  }
  bool Receive(int subscriber) override { return subs_[subscriber]->Recv().has_value(); }
  void Stop() override {
    for (auto& sub : subs_)
      (void)sub->Close();
  }

 private:
  std::unique_ptr<bus::v1::Bus> bus_ = MakeBus();
  std::vector<bus::socket::SocketPtr> subs_;
};

class SocketRequest final : public RequestTransport {
 public:
  SocketRequest() : address_(NextAddress("request")) {
    Must(rep_->Listen(address_), "listen");
    for (int i = 0; i < 4; ++i)
      servers_.emplace_back([this] { Serve(); });
  }
  ~SocketRequest() override {
    (void)rep_->Close();
    for (auto& server : servers_)
      server.join();
  }

  bool RoundTrip(const std::string& payload) override {
    auto req = bus::socket::NewReqSocket();
    (void)req->SetOption(bus::socket::kOptionSendDeadline, std::chrono::nanoseconds(10s));
    (void)req->SetOption(bus::socket::kOptionRecvDeadline, std::chrono::nanoseconds(10s));
    return req->Dial(address_) && req->Send(payload) && req->Recv();
  }

 private:
  // A context per request, as the bus's serving loop does.
  void Serve() {
    for (;;) {
      auto context = rep_->OpenContext();
      if (!context) return;
      auto request = (*context)->Recv();
      if (!request) return;
      (void)(*context)->Send(std::move(*request));
      (void)(*context)->Close();
    }
  }

  bus::socket::SocketPtr rep_ = bus::socket::NewRepSocket();
  std::string address_;
  std::vector<std::thread> servers_;
};

class BusRequest final : public RequestTransport {
 public:
  BusRequest() {
    auto echo = [](const std::string&, const std::string&, const std::string&,
                   const core::Metadata&, const std::string& payload) {
      return core::RpcReply{payload, {}, std::nullopt};
    };
    Must(bus_->Serve("bench.v1.echo", echo), "serve");
  }
  bool RoundTrip(const std::string& payload) override {
    return bus_->Request("bench.v1.echo", "echo", "bench", {}, payload, 10s).ok();
  }

 private:
  std::unique_ptr<bus::v1::Bus> bus_ = MakeBus();
};

using FanoutFactory = std::unique_ptr<FanoutTransport> (*)(int);
using RequestFactory = std::unique_ptr<RequestTransport> (*)();

// How far each receiver has got, and a way for the publisher to sleep until they catch up.
class Progress {
 public:
  explicit Progress(int receivers) : counts_(receivers) {}

  void Received(int receiver) {
    counts_[receiver].value.fetch_add(1);
    // Paired with the publisher's store: either it sees this count or this sees it waiting.
    if (publisher_waiting_.load()) {
      std::lock_guard lock(mu_);
      caught_up_.notify_one();
    }
  }

  std::uint64_t Count(int receiver) const { return counts_[receiver].value.load(); }

  // True once every receiver has at least `want[i]`; false when the deadline passes first.
  bool WaitUntil(const std::vector<std::uint64_t>& want,
                 std::chrono::steady_clock::time_point deadline) {
    if (AllHave(want)) return true;
    std::unique_lock lock(mu_);
    publisher_waiting_.store(true);
    bool done = caught_up_.wait_until(lock, deadline, [&] { return AllHave(want); });
    publisher_waiting_.store(false);
    return done;
  }

 private:
  bool AllHave(const std::vector<std::uint64_t>& want) const {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (Count(static_cast<int>(i)) < want[i]) return false;
    }
    return true;
  }

  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };
  std::vector<Counter> counts_;
  std::atomic<bool> publisher_waiting_{false};
  std::mutex mu_;
  std::condition_variable caught_up_;
};

void RunFanout(benchmark::State& state, FanoutFactory make, int subscribers, std::size_t bytes) {
  auto transport = make(subscribers);
  Progress progress(subscribers);
  std::vector<std::thread> receivers;
  for (int i = 0; i < subscribers; ++i) {
    receivers.emplace_back([&, i] {
      while (transport->Receive(i))
        progress.Received(i);
    });
  }
  const std::string payload(bytes, 'x');

  // Until every subscriber is attached: a connection may complete after its dial returns.
  std::vector<std::uint64_t> want(subscribers, 1);
  while (!progress.WaitUntil(want, std::chrono::steady_clock::now() + 1ms)) {
    transport->Publish(payload);
  }
  std::this_thread::sleep_for(20ms);
  // Where each receiver stands before the measured frames; lowered by what it loses.
  std::vector<std::uint64_t> start(subscribers);
  for (int i = 0; i < subscribers; ++i)
    start[i] = progress.Count(i);

  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
  auto wait_for = [&](std::uint64_t frames) {
    for (int i = 0; i < subscribers; ++i)
      want[i] = start[i] + frames;
    if (progress.WaitUntil(want, std::chrono::steady_clock::now() + kPatience)) return;
    for (int i = 0; i < subscribers; ++i) {
      std::uint64_t got = progress.Count(i);
      if (got < want[i]) {
        dropped += want[i] - got;
        start[i] -= want[i] - got;
      }
    }
  };
  for (auto _ : state) {
    // No receiver is ever more than a window behind: it keeps up, as far as its queue can tell.
    if (published + kChunk > kWindow) wait_for(published + kChunk - kWindow);
    for (int n = 0; n < kChunk; ++n)
      transport->Publish(payload);
    published += kChunk;
  }
  wait_for(published);
  state.SetItemsProcessed(state.iterations() * kChunk);
  state.SetBytesProcessed(state.iterations() * kChunk * static_cast<std::int64_t>(bytes));
  state.counters["dropped"] = static_cast<double>(dropped);
  transport->Stop();
  for (auto& receiver : receivers)
    receiver.join();
}

void RunRequests(benchmark::State& state, RequestFactory make, std::size_t bytes) {
  auto transport = make();
  const std::string payload(bytes, 'x');
  std::int64_t failed = 0;
  for (auto _ : state)
    failed += transport->RoundTrip(payload) ? 0 : 1;
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}

// Keeps the rate of every run so that the ratios can be printed after the usual table.
class RatioReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end()) continue;
      std::string name = run.benchmark_name();
      // "fanout/socket/subs:8/bytes:64/real_time" -> kind "fanout", impl "socket", case rest.
      std::size_t first = name.find('/');
      std::size_t second = name.find('/', first + 1);
      std::string kind = name.substr(0, first);
      std::string impl = name.substr(first + 1, second - first - 1);
      std::string rest = name.substr(second + 1);
      rest = rest.substr(0, rest.rfind("/real_time"));
      auto dropped = run.counters.find("dropped");
      rates_[kind + " " + rest][impl] = {rate->second.value,
                                         dropped == run.counters.end() ? 0 : dropped->second.value};
    }
  }

  void PrintRatios() const {
    std::printf("\n%-28s %14s %14s %14s %10s %10s %8s\n", "case", "nng/s", "socket/s", "bus/s",
                "socket:nng", "bus:nng", "dropped");
    std::string pingpong_lines;
    for (const auto& [label, impls] : rates_) {
      auto get = [&](const char* impl) {
        auto it = impls.find(impl);
        return it == impls.end() ? Figures{} : it->second;
      };
      Figures nng = get("nng"), socket = get("socket"), bus = get("bus");
      std::printf("%-28s %14.0f %14.0f %14.0f %10.2f %10.2f %4.0f/%-4.0f\n", label.c_str(),
                  nng.rate, socket.rate, bus.rate, nng.rate > 0 ? socket.rate / nng.rate : 0,
                  nng.rate > 0 ? bus.rate / nng.rate : 0, socket.dropped + bus.dropped,
                  nng.dropped);
      if (Figures pingpong = get("pingpong"); pingpong.rate > 0) {
        pingpong_lines += fmt::format("{:<28} {:>14.0f} {:>14.0f} {:>14.0f} {:>10.2f} {:>10.2f}\n",
                                      label, pingpong.rate, socket.rate, bus.rate,
                                      pingpong.rate / std::max(socket.rate, 1.0),
                                      pingpong.rate / std::max(bus.rate, 1.0));
      }
    }
    std::printf("(dropped: ours/nng frames a subscriber never received while it kept up)\n");
    std::printf("\n%-28s %14s %14s %14s %10s %10s\n", "case", "pingpong/s", "socket/s", "bus/s",
                "pp:socket", "pp:bus");
    std::printf("%s", pingpong_lines.c_str());
    std::printf("(pp:x: how many times slower a round trip is than the bare ping-pong)\n");
  }

 private:
  struct Figures {
    double rate = 0;
    double dropped = 0;
  };
  std::map<std::string, std::map<std::string, Figures>> rates_;
};

void RegisterAll() {
  const std::size_t sizes[] = {64, 1024, 16 * 1024, 64 * 1024};
  const std::pair<const char*, FanoutFactory> fanouts[] = {
      {"nng", &NewNngFanout},
      {"socket",
       [](int n) -> std::unique_ptr<FanoutTransport> { return std::make_unique<SocketFanout>(n); }},
      {"bus",
       [](int n) -> std::unique_ptr<FanoutTransport> { return std::make_unique<BusFanout>(n); }},
  };
  const std::pair<const char*, RequestFactory> requests[] = {
      {"nng", &NewNngRequest},
      {"pingpong", &NewPingPong},
      {"socket",
       []() -> std::unique_ptr<RequestTransport> { return std::make_unique<SocketRequest>(); }},
      {"bus", []() -> std::unique_ptr<RequestTransport> { return std::make_unique<BusRequest>(); }},
  };
  for (int subscribers : {1, 8, 32}) {
    for (std::size_t bytes : sizes) {
      for (const auto& [impl, make] : fanouts) {
        std::string name = std::string("fanout/") + impl + "/subs:" + std::to_string(subscribers) +
                           "/bytes:" + std::to_string(bytes);
        benchmark::RegisterBenchmark(name.c_str(), [make = make, subscribers,
                                                    bytes](benchmark::State& state) {
          RunFanout(state, make, subscribers, bytes);
        })->UseRealTime();
      }
    }
  }
  for (std::size_t bytes : sizes) {
    for (const auto& [impl, make] : requests) {
      std::string name = std::string("request/") + impl + "/bytes:" + std::to_string(bytes);
      benchmark::RegisterBenchmark(name.c_str(), [make = make, bytes](benchmark::State& state) {
        RunRequests(state, make, bytes);
      })->UseRealTime();
    }
  }
}

}  // namespace
}  // namespace belmoric::bench

int main(int argc, char** argv) {
  belmoric::bench::RegisterAll();
  benchmark::Initialize(&argc, argv);
  belmoric::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
