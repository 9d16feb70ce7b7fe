#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "internal/logging/handler.h"
#include "internal/logging/test_support.h"

namespace belmoric::grpc_server::testing {

// Keeps every record like the recording handler, and lets a test wait until records it expects
// have been written instead of looking again and again.
class WaitableRecords final : public logging::Handler {
 public:
  bool Enabled(logging::Level level) const override { return inner_->Enabled(level); }
  base::Result<> Handle(const logging::Record& record) const override {
    auto handled = inner_->Handle(record);
    {
      std::lock_guard lock(mu_);
      ++written_;
    }
    written_cv_.notify_all();
    return handled;
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override {
    (void)inner_->WithAttrs(std::move(attrs));
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view name) const override {
    (void)inner_->WithGroup(name);
    return shared_from_this();
  }

  std::vector<logging::Record> Records() const { return inner_->Records(); }

  // The records with this message, once there are at least `count` (fewer on time-out).
  std::vector<logging::Record> WaitFor(std::string_view message, std::size_t count,
                                       std::chrono::nanoseconds timeout) const {
    std::vector<logging::Record> found;
    std::unique_lock lock(mu_);
    written_cv_.wait_for(lock, timeout, [&] {
      found = Matching(message);
      return found.size() >= count;
    });
    return found;
  }

  std::vector<logging::Record> Matching(std::string_view message) const {
    std::vector<logging::Record> found;
    for (auto& record : inner_->Records()) {
      if (record.message == message) found.push_back(std::move(record));
    }
    return found;
  }

 private:
  const std::shared_ptr<logging::testing::RecordingHandler> inner_ =
      std::make_shared<logging::testing::RecordingHandler>();
  mutable std::mutex mu_;
  mutable std::condition_variable written_cv_;
  // Counted under the lock, so that a waiter between its look and its wait cannot miss a record.
  mutable std::size_t written_ = 0;
};

}  // namespace belmoric::grpc_server::testing
