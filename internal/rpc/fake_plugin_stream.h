#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/result.h"
#include "internal/core/plugin_stream_handle.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::rpc::testing {

// A transport stream for tests: records every call, can hold sends until the test releases them,
// can fail them, and can answer them through a callback (the plugin's side, answering at once).
class FakePluginStream final : public core::PluginRpcStream {
 public:
  base::Result<> Send(const ::plugin::v1::RpcCall& call) override {
    std::function<void(const ::plugin::v1::RpcCall&)> answer;
    {
      std::unique_lock lock(mu_);
      sent_.push_back(call);
      ++in_send_;
      if (in_send_ > max_in_send_) max_in_send_ = in_send_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_ || releases_ > 0; });
      if (holding_) --releases_;
      --in_send_;
      ++completed_;
      changed_.notify_all();
      if (fail_with_) return base::Fail(*fail_with_);
      answer = answer_;
    }
    if (answer) answer(call);
    return {};
  }

  // Sends block from now on until Release or StopHolding.
  void Hold() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  void Release(std::size_t count = 1) {
    std::lock_guard lock(mu_);
    releases_ += count;
    changed_.notify_all();
  }
  void StopHolding() {
    std::lock_guard lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }
  void FailWith(base::Error error) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(error);
  }
  // Called after a successful send, outside the fake's lock.
  void AnswerWith(std::function<void(const ::plugin::v1::RpcCall&)> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // True once `count` sends have reached the transport (started, finished or not).
  bool WaitForSends(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
  }
  bool WaitForCompleted(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return completed_ >= count; });
  }

  std::vector<::plugin::v1::RpcCall> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::size_t MaxConcurrentSends() const {
    std::lock_guard lock(mu_);
    return max_in_send_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<::plugin::v1::RpcCall> sent_;
  std::size_t in_send_ = 0;
  std::size_t max_in_send_ = 0;
  std::size_t completed_ = 0;
  bool holding_ = false;
  std::size_t releases_ = 0;
  std::optional<base::Error> fail_with_;
  std::function<void(const ::plugin::v1::RpcCall&)> answer_;
};

}  // namespace belmoric::rpc::testing
