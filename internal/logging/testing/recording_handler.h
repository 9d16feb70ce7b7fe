#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/logging/handler.h"

namespace belmoric::logging::testing {

// A log output that keeps every record reaching it, for tests to read and to wait on.
//
//   auto records = std::make_shared<RecordingHandler>();
//   ScopedDefaultLogger installed(records);          // or Logger(records) where one is passed
//   ... code under test logs ...
//   ASSERT_TRUE(records->WaitFor("config module ready"));
//   EXPECT_EQ(AttrText(records->RecordsOf("config module ready")[0], "module"), "config");
//
// Enabled from `min_level` up. With `fail_with`, Handle keeps the record and then fails with
// that text, as a broken output would. WithAttrs and WithGroup return this same handler and only
// note what was bound (Bound, Groups).
//
// The waits block on a condition variable until a record arrives; their limit is real time and
// only guards a test against hanging (a simulated clock does not move it).
class RecordingHandler final : public Handler {
 public:
  static constexpr std::chrono::seconds kWaitLimit{10};

  explicit RecordingHandler(Level min_level = kLevelTrace, std::string fail_with = {})
      : min_level_(min_level), fail_with_(std::move(fail_with)) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  base::Result<> Handle(const Record& record) const override {
    {
      base::MutexLock lock(mu_);
      records_.push_back(record);
    }
    arrived_.NotifyAll();
    if (!fail_with_.empty()) return base::Fail(base::Error(fail_with_));
    return {};
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    base::MutexLock lock(mu_);
    bound_.insert(bound_.end(), attrs.begin(), attrs.end());
    return shared_from_this();
  }
  HandlerPtr WithGroup(std::string_view name) const override {
    base::MutexLock lock(mu_);
    groups_.emplace_back(name);
    return shared_from_this();
  }

  // Every record so far, in arrival order.
  std::vector<Record> Records() const {
    base::MutexLock lock(mu_);
    return records_;
  }
  // The records with this message.
  std::vector<Record> RecordsOf(std::string_view message) const {
    base::MutexLock lock(mu_);
    std::vector<Record> found;
    for (const Record& record : records_) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }
  bool Has(std::string_view message) const { return !RecordsOf(message).empty(); }

  // Waits until a record with this message has arrived; false when the limit passed first.
  bool WaitFor(std::string_view message, std::chrono::nanoseconds limit = kWaitLimit) const {
    return WaitUntil(
        [&](const std::vector<Record>& records) {
          for (const Record& record : records) {
            if (record.message == message) return true;
          }
          return false;
        },
        limit);
  }
  // Waits until at least `count` records have arrived; false when the limit passed first.
  bool WaitForCount(std::size_t count, std::chrono::nanoseconds limit = kWaitLimit) const {
    return WaitUntil([&](const std::vector<Record>& records) { return records.size() >= count; },
                     limit);
  }
  // Waits until `done(records so far)` holds; false when the limit passed first.
  template <class Done>
  bool WaitUntil(Done&& done, std::chrono::nanoseconds limit = kWaitLimit) const {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(arrived_, mu_, limit,
                                      [&]() BELMORIC_REQUIRES(mu_) { return done(records_); });
  }

  // Attributes and groups bound through WithAttrs and WithGroup, in order.
  std::vector<Attr> Bound() const {
    base::MutexLock lock(mu_);
    return bound_;
  }
  std::vector<std::string> Groups() const {
    base::MutexLock lock(mu_);
    return groups_;
  }

 private:
  const Level min_level_;
  const std::string fail_with_;
  mutable base::Mutex mu_;
  mutable base::CondVar arrived_;
  mutable std::vector<Record> records_ BELMORIC_GUARDED_BY(mu_);
  mutable std::vector<Attr> bound_ BELMORIC_GUARDED_BY(mu_);
  mutable std::vector<std::string> groups_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::logging::testing
