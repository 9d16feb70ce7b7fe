#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "internal/base/mutex.h"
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
      base::MutexLock lock(mu_);
      sent_.push_back(call);
      ++in_send_;
      if (in_send_ > max_in_send_) max_in_send_ = in_send_;
      changed_.NotifyAll();
      changed_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) { return !holding_ || releases_ > 0; });
      if (holding_) --releases_;
      --in_send_;
      ++completed_;
      changed_.NotifyAll();
      if (fail_with_) return base::Fail(*fail_with_);
      answer = answer_;
    }
    if (answer) answer(call);
    return {};
  }

  // Sends block from now on until Release or StopHolding.
  void Hold() {
    base::MutexLock lock(mu_);
    holding_ = true;
  }
  void Release(std::size_t count = 1) {
    base::MutexLock lock(mu_);
    releases_ += count;
    changed_.NotifyAll();
  }
  void StopHolding() {
    base::MutexLock lock(mu_);
    holding_ = false;
    changed_.NotifyAll();
  }
  void FailWith(base::Error error) {
    base::MutexLock lock(mu_);
    fail_with_ = std::move(error);
  }
  // Called after a successful send, outside the fake's lock.
  void AnswerWith(std::function<void(const ::plugin::v1::RpcCall&)> answer) {
    base::MutexLock lock(mu_);
    answer_ = std::move(answer);
  }

  // True once `count` sends have reached the transport (started, finished or not).
  bool WaitForSends(std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    base::MutexLock lock(mu_);
    return WaitFor(timeout, [&]() BELMORIC_REQUIRES(mu_) { return sent_.size() >= count; });
  }
  bool WaitForCompleted(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    base::MutexLock lock(mu_);
    return WaitFor(timeout, [&]() BELMORIC_REQUIRES(mu_) { return completed_ >= count; });
  }

  std::vector<::plugin::v1::RpcCall> Sent() const {
    base::MutexLock lock(mu_);
    return sent_;
  }
  std::size_t MaxConcurrentSends() const {
    base::MutexLock lock(mu_);
    return max_in_send_;
  }

 private:
  // A bound in real time: it only ends a test whose condition never comes.
  template <class Ready>
  bool WaitFor(std::chrono::milliseconds timeout, Ready ready) BELMORIC_REQUIRES(mu_) {
    base::NativeLock lock(mu_);
    return changed_.native().wait_for(lock.get(), timeout, ready);
  }

  mutable base::Mutex mu_;
  base::CondVar changed_;
  std::vector<::plugin::v1::RpcCall> sent_ BELMORIC_GUARDED_BY(mu_);
  std::size_t in_send_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t max_in_send_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::size_t completed_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool holding_ BELMORIC_GUARDED_BY(mu_) = false;
  std::size_t releases_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::optional<base::Error> fail_with_ BELMORIC_GUARDED_BY(mu_);
  std::function<void(const ::plugin::v1::RpcCall&)> answer_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::rpc::testing
