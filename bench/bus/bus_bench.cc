// Publish fan-out and request round trips over the bus's messaging facility and over the bus
// itself, each against NNG's in-process transport in the same run. Prints ratios at the end.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/bus/transports.h"
#include "bench/common/must.h"
#include "bench/common/ratio_reporter.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/bus_v1.h"

namespace belmoric::bench {
namespace {

using namespace std::chrono_literals;

// Frames a subscriber may be behind the publisher: half its queue, so that one that keeps up
// never loses a frame. The publisher checks every chunk of frames.
constexpr std::uint64_t kWindow = 64;
// Has to stay at or below kWindow: RunFanout waits for published + kChunk - kWindow frames before
// each chunk, and a larger chunk would make it wait for frames it has not sent yet.
constexpr int kChunk = 16;
// Longer than any subscriber that keeps up needs; what is missing then was dropped.
constexpr std::chrono::seconds kPatience{2};

std::string NextAddress(const char* kind) {
  static std::atomic<int> next{0};
  return std::string("inproc://bench-") + kind + "-" + std::to_string(next++);
}

// Fixed answers in place of a configuration file, with no plugins to start.
class NoSettings final : public core::AgentConfigInterface {
 public:
  std::string GetConfigFilePath() const override { return {}; }
  std::int64_t GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return {}; }
  std::int64_t GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  std::int64_t GetRpcDefaultTimeoutSeconds() const override { return 10; }
};

// The settings are static because the bus is handed a pointer to them; they outlive each bus made
// here, however long it keeps that pointer.
std::unique_ptr<bus::v1::Bus> MakeBus() {
  static NoSettings settings;
  return Must(bus::v1::NewBus(&settings), "bus");
}

// One publishing socket and a subscribing socket per receiver, without the bus in between. The
// publisher listens before the first subscriber dials, so each dial has something to connect to.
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
  // Any receive error ends the receiver's loop, not only the one caused by Stop. Frames such a
  // receiver misses afterwards show up in the dropped count.
  bool Receive(int subscriber) override { return subs_[subscriber]->Recv().has_value(); }
  void Stop() override {
    for (auto& sub : subs_)
      (void)sub->Close();
  }

 private:
  bus::socket::SocketPtr pub_ = bus::socket::NewPubSocket();
  std::vector<bus::socket::SocketPtr> subs_;
};

// The same fan-out through the bus's own Publish and Subscribe. The result of Publish is ignored,
// so a frame that could not be published is seen only as one the receivers lack.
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
  // Declared before subs_, so that it is destroyed after them: the subscriptions are released
  // while their bus still exists.
  std::unique_ptr<bus::v1::Bus> bus_ = MakeBus();
  std::vector<bus::socket::SocketPtr> subs_;
};

// Four threads share one replying socket and echo what they receive, while RoundTrip plays the
// client on the benchmark's thread.
class SocketRequest final : public RequestTransport {
 public:
  SocketRequest() : address_(NextAddress("request")) {
    Must(rep_->Listen(address_), "listen");
    for (int i = 0; i < 4; ++i)
      servers_.emplace_back([this] { Serve(); });
  }
  // The close has to come before the joins. It makes the servers' pending OpenContext or Recv
  // fail, which is their only way out of the loop; joining first would wait forever.
  ~SocketRequest() override {
    (void)rep_->Close();
    for (auto& server : servers_)
      server.join();
  }

  // The cost of making a socket and dialling is part of what is measured. The option results are
  // ignored, and the chain of calls stops at the first that fails. Only the arrival of a reply is
  // checked, not its content.
  bool RoundTrip(const std::string& payload) override {
    auto req = bus::socket::NewReqSocket();
    (void)req->SetOption(bus::socket::kOptionSendDeadline, std::chrono::nanoseconds(10s));
    (void)req->SetOption(bus::socket::kOptionRecvDeadline, std::chrono::nanoseconds(10s));
    return req->Dial(address_) && req->Send(payload) && req->Recv();
  }

 private:
  // A context per request, as the bus's serving loop does.
  void Serve() {
    // Each pass handles one request, from opening a context to closing it. A failed send does not
    // end the loop; only a failed open or receive does.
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
  // The handler is registered once, before any round trip, and returns the payload it was given,
  // so request and reply are the same size, as in the other transports.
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
  // The vector gets its final size here. A Counter holds an atomic and can be neither copied nor
  // moved, so the vector could not grow later.
  explicit Progress(int receivers) : counts_(receivers) {}

  // Called by the receiver's own thread after each frame. The lock is taken only when the
  // publisher is waiting, so the usual cost is one atomic add and one load.
  void Received(int receiver) {
    counts_[receiver].value.fetch_add(1);
    // Paired with the publisher's store: either it sees this count or this sees it waiting.
    if (publisher_waiting_.load()) {
      // The publisher holds mu_ from before it sets the flag until it sleeps. Taking the lock here
      // keeps the notification from falling between its last look at the counts and its sleep,
      // where it would be lost. One wake-up is enough, as a single thread waits.
      std::lock_guard lock(mu_);
      caught_up_.notify_one();
    }
  }

  std::uint64_t Count(int receiver) const { return counts_[receiver].value.load(); }

  // True once every receiver has at least `want[i]`; false when the deadline passes first.
  bool WaitUntil(const std::vector<std::uint64_t>& want,
                 std::chrono::steady_clock::time_point deadline) {
    // The common case, with the receivers already far enough, needs no lock and leaves the flag
    // alone.
    if (AllHave(want)) return true;
    std::unique_lock lock(mu_);
    // Has to be set before the counts are read again by the wait's predicate. Both this store and
    // the receivers' add are sequentially consistent; in the other order a receiver could miss the
    // flag while the publisher misses its count.
    publisher_waiting_.store(true);
    // The predicate is checked before the first sleep and once more at the deadline, so a count
    // that arrives just in time still gives true.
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

  // A cache line for each counter, so that receivers counting at the same time do not slow one
  // another by writing to a shared line.
  struct alignas(64) Counter {
    std::atomic<std::uint64_t> value{0};
  };
  std::vector<Counter> counts_;
  std::atomic<bool> publisher_waiting_{false};
  std::mutex mu_;
  std::condition_variable caught_up_;
};

// One run: start a thread per receiver, publish until all are attached, note their counts, publish
// the measured frames under the window, then stop and join. The benchmark's thread is the only
// publisher.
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
  // Sends one frame, gives the receivers up to a millisecond, and repeats until each has at least
  // one. Early frames may reach only some of them, which is why the counts differ from here on.
  while (!progress.WaitUntil(want, std::chrono::steady_clock::now() + 1ms)) {
    transport->Publish(payload);
  }
  // Lets warm-up frames still in the queues arrive before the starting counts are read. One that
  // came later would be taken for a measured frame and could hide a loss.
  std::this_thread::sleep_for(20ms);
  // Where each receiver stands before the measured frames; lowered by what it loses.
  std::vector<std::uint64_t> start(subscribers);
  for (int i = 0; i < subscribers; ++i)
    start[i] = progress.Count(i);

  std::uint64_t published = 0;
  std::uint64_t dropped = 0;
  // Waits until each receiver has this many measured frames, counted from its start. On a timeout,
  // what is still missing is booked as dropped.
  auto wait_for = [&](std::uint64_t frames) {
    for (int i = 0; i < subscribers; ++i)
      want[i] = start[i] + frames;
    if (progress.WaitUntil(want, std::chrono::steady_clock::now() + kPatience)) return;
    for (int i = 0; i < subscribers; ++i) {
      std::uint64_t got = progress.Count(i);
      if (got < want[i]) {
        dropped += want[i] - got;
        // Keeps a loss from being counted twice. With start 5 and 80 frames wanted, a receiver at
        // 82 instead of 85 adds 3 to dropped and its start becomes 2, so the wait for 96 frames
        // asks for 98. Without this, each later wait would also run out its full patience. The
        // value may wrap below zero, but unsigned arithmetic brings the next sum out right.
        start[i] -= want[i] - got;
      }
    }
  };
  // The first four chunks go out without waiting. With 64 published, 64 + 16 - 64 makes the fifth
  // wait until each receiver has 16, so that after it nobody is more than 64 behind.
  for (auto _ : state) {
    // No receiver is ever more than a window behind: it keeps up, as far as its queue can tell.
    if (published + kChunk > kWindow) wait_for(published + kChunk - kWindow);
    for (int n = 0; n < kChunk; ++n)
      transport->Publish(payload);
    published += kChunk;
  }
  // Accounts for the last window of frames, which the loop does not wait for. It runs after the
  // timed loop, so its patience does not count as measured time.
  wait_for(published);
  // Counts published frames, not deliveries: a frame sent to 32 subscribers is one item. The
  // dropped counter below, by contrast, adds up the losses of all subscribers.
  state.SetItemsProcessed(state.iterations() * kChunk);
  state.SetBytesProcessed(state.iterations() * kChunk * static_cast<std::int64_t>(bytes));
  state.counters["dropped"] = static_cast<double>(dropped);
  // Makes the blocked Receive calls return false so that the threads can be joined. The transport
  // itself has to live until after the joins, as the threads still use it.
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
  // Failed round trips are items too, so a rate is worth reading only beside the failed counter.
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}

// Frames a subscriber never received while it kept up, ours beside NNG's.
void PrintDropped(const RatioReporter& reporter) {
  std::printf("\n%-28s %8s\n", "case", "dropped");
  for (const std::string& kase : reporter.Cases()) {
    // Adds the losses of both our transports. Request cases appear here as well and print 0/0,
    // because a counter that was not recorded reads as 0.
    const double ours =
        reporter.Counter(kase, "socket", "dropped") + reporter.Counter(kase, "bus", "dropped");
    std::printf("%-28s %4.0f/%-4.0f\n", kase.c_str(), ours,
                reporter.Counter(kase, "nng", "dropped"));
  }
  std::printf("(dropped: ours/nng frames a subscriber never received while it kept up)\n");
}

// Request round trips against a bare mutex-and-condition-variable ping-pong between two threads:
// how many times slower than that floor each round trip is.
void PrintAgainstPingPong(const RatioReporter& reporter) {
  std::printf("\n%-28s %14s %10s %10s\n", "case", "pingpong/s", "pp:socket", "pp:bus");
  for (const std::string& kase : reporter.Cases()) {
    const double pingpong = reporter.Figure(kase, "pingpong");
    // Fan-out cases have no ping-pong run, so their figure is 0 and they are left out of this
    // table.
    if (pingpong <= 0) continue;
    auto slower = [&](const char* impl) {
      // At 200000 ping-pongs a second and 50000 round trips, this gives 4.00. An implementation
      // that was not measured prints 0.00 instead of dividing by zero.
      const double rate = reporter.Figure(kase, impl);
      return rate > 0 ? pingpong / rate : 0.0;
    };
    std::printf("%-28s %14.0f %10.2f %10.2f\n", kase.c_str(), pingpong, slower("socket"),
                slower("bus"));
  }
  std::printf("(pp:x: how many times slower a round trip is than the bare ping-pong)\n");
}

// The names put the implementation second, where CaseThenImplSlot looks for it, so that runs with
// equal sizes share a case. This makes 36 fan-out and 16 request benchmarks.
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
        // Captures by value, since the benchmark runs after this function's arrays are gone. Real
        // time is used because much of the work is done by other threads while this one waits; it
        // also adds a "real_time" part to the name, which the classifier drops.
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
  // The ping-pong is not listed, so it gets no column in the ratio table, but its runs are still
  // recorded for PrintAgainstPingPong.
  belmoric::bench::RatioReporter reporter(belmoric::bench::CaseThenImplSlot,
                                          {.baseline = "nng",
                                           .others = {"socket", "bus"},
                                           .counter = "items_per_second",
                                           .unit = "/s"});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The three tables read what the reporter gathered, so they have to come after the benchmarks
  // have run.
  reporter.PrintRatios();
  belmoric::bench::PrintDropped(reporter);
  belmoric::bench::PrintAgainstPingPong(reporter);
  benchmark::Shutdown();
  return 0;
}
