// The cheapest hand-over between two threads that sleep while they wait: one mutex, one condition
// variable, a request and its answer. What a request round trip costs beyond this is the bus's.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bus/transports.h"

namespace belmoric::bench {
namespace {

class PingPong final : public RequestTransport {
 public:
  PingPong()
      : server_([this] {
          std::unique_lock lock(mu_);
          for (;;) {
            changed_.wait(lock, [this] { return stop_ || request_ != nullptr; });
            if (stop_) return;
            reply_ = *request_;
            request_ = nullptr;
            answered_ = true;
            changed_.notify_all();
          }
        }) {}

  ~PingPong() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    changed_.notify_all();
    server_.join();
  }

  bool RoundTrip(const std::string& payload) override {
    std::unique_lock lock(mu_);
    request_ = &payload;
    answered_ = false;
    changed_.notify_all();
    changed_.wait(lock, [this] { return answered_; });
    return reply_.size() == payload.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  const std::string* request_ = nullptr;
  std::string reply_;
  bool answered_ = false;
  bool stop_ = false;
  std::thread server_;
};

}  // namespace

std::unique_ptr<RequestTransport> NewPingPong() {
  return std::make_unique<PingPong>();
}

}  // namespace belmoric::bench
