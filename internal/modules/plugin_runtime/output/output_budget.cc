/*
 * Limits how many bytes of log one plugin's output may cause in an interval. A BudgetedHandler
 * stands before the target's handler and asks the shared PluginOutputBudget about each record that
 * the target would keep. The budget decides under `mu_` in charge, while warnings are written and
 * timers let go after the lock is released. What was dropped is taken out of `dropped_` by
 * whichever comes first, the next record, the reader's reportIfDue or finish, so it is reported
 * once.
 */
#include "internal/modules/plugin_runtime/output/output_budget.h"

#include <utility>

#include "internal/logging/drop_floor.h"
#include "internal/logging/value.h"

namespace belmoric::plugin_runtime {
namespace {

class BudgetedHandler final : public logging::Handler {
 public:
  BudgetedHandler(logging::HandlerPtr next, std::shared_ptr<PluginOutputBudget> budget,
                  BudgetedRecords records)
      : next_(std::move(next)), budget_(std::move(budget)), records_(records) {}

  bool Enabled(logging::Level level) const override { return next_->Enabled(level); }
  base::Result<> Handle(const logging::Record& record) const override {
    // Asking the budget also charges it, so the level is checked first. A dropped record returns
    // success, and the caller does not learn of the drop.
    if (!logging::ChainDropsRecord(*next_, record) && !admit(recordBytes(record))) return {};
    return next_->Handle(record);
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override {
    // Wrapped again with the same budget; the bare result of `next_` would let a derived logger
    // write without being charged.
    return std::make_shared<BudgetedHandler>(next_->WithAttrs(std::move(attrs)), budget_, records_);
  }
  logging::HandlerPtr WithGroup(std::string_view name) const override {
    return std::make_shared<BudgetedHandler>(next_->WithGroup(name), budget_, records_);
  }

 private:
  bool admit(std::size_t bytes) const {
    return records_ == BudgetedRecords::kCrashReports ? budget_->admitCrashReport(bytes)
                                                      : budget_->admit(bytes);
  }

  const logging::HandlerPtr next_;
  const std::shared_ptr<PluginOutputBudget> budget_;
  const BudgetedRecords records_;
};

}  // namespace

// For example, the message "line" with one attribute id=x7 counts 4 + (2 + 2) + 2 = 10 bytes.
std::size_t recordBytes(const logging::Record& record) {
  std::size_t bytes = record.message.size();
  std::string text;
  for (const logging::Attr& attr : record.attrs) {
    bytes += attr.key.size() + 2;
    // A line's text, which may be long, is measured without being copied.
    if (const auto value = attr.value.AsString()) {
      bytes += value->size();
      continue;
    }
    text.clear();
    logging::AppendValueText(text, attr.value.IsLazy() ? attr.value.Resolve() : attr.value);
    bytes += text.size();
  }
  return bytes;
}

// The first interval counts as over from the start, so the first record opens a new one at its own
// time.
PluginOutputBudget::PluginOutputBudget(OutputBudgetLimit limit, std::string plugin_name,
                                       std::string plugin_id, logging::Logger reporter,
                                       std::function<void()> report_due)
    : limit_(limit),
      plugin_name_(std::move(plugin_name)),
      plugin_id_(std::move(plugin_id)),
      reporter_(std::move(reporter)),
      report_due_(std::move(report_due)),
      interval_end_(base::Monotonic().Now()) {}

PluginOutputBudget::~PluginOutputBudget() {
  base::Timer retired;
  {
    base::MutexLock lock(mu_);
    // Moved out so that the timer is destroyed after the lock is released.
    retired = std::move(report_timer_);
  }
}

bool PluginOutputBudget::admit(std::size_t bytes) {
  return charge(bytes, /*crash_report=*/false);
}

bool PluginOutputBudget::admitCrashReport(std::size_t bytes) {
  return charge(bytes, /*crash_report=*/true);
}

PluginOutputBudget::Dropped PluginOutputBudget::rollOverLocked() {
  if (base::Monotonic().Now() < interval_end_) return {};
  // Counted from now, not from the old end: with an interval of 60 s that ended at 60, a record at
  // 95 opens one that lasts until 155.
  interval_end_ = base::Monotonic().After(limit_.interval);
  used_ = 0;
  crash_report_passed_ = false;
  armed_ = false;
  return std::exchange(dropped_, {});
}

bool PluginOutputBudget::charge(std::size_t bytes, bool crash_report) {
  Dropped ended;
  bool admitted = true;
  {
    // Stopped, if it has to be, once the lock is released.
    base::Timer retired;
    base::MutexLock lock(mu_);
    ended = rollOverLocked();
    // Written as a subtraction so that a huge `bytes` cannot overflow; `used_` does not exceed the
    // limit, so the difference is not negative. With a limit of 100 and 70 used, 31 bytes are
    // dropped, and 30 bytes after that still fit.
    if (bytes <= limit_.bytes - used_) {
      used_ += bytes;
    } else if (crash_report && !crash_report_passed_) {
      // Spent only by a report that did not fit. It may be larger than the whole limit; the budget
      // then counts as full, and later records of the interval are dropped.
      crash_report_passed_ = true;
      used_ = limit_.bytes;
    } else {
      admitted = false;
      ++dropped_.records;
      dropped_.bytes += bytes;
      // One timer serves an interval, and none is armed after finish. Without a callback, the
      // drops wait for the next record or for finish.
      if (!armed_ && !finished_ && report_due_) {
        armed_ = true;
        retired = std::exchange(report_timer_, base::AfterFuncAt(interval_end_, report_due_));
      }
    }
  }
  // Outside the lock, because a slow log output would otherwise hold up everyone who needs `mu_`.
  // The warning about the past interval precedes the record that brought it out.
  report(ended);
  return admitted;
}

void PluginOutputBudget::reportIfDue() {
  Dropped ended;
  {
    base::MutexLock lock(mu_);
    // The next interval still begins with the next record.
    if (base::Monotonic().Now() < interval_end_) return;
    armed_ = false;
    ended = std::exchange(dropped_, {});
  }
  report(ended);
}

void PluginOutputBudget::finish() {
  base::Timer retired;
  Dropped dropped;
  {
    base::MutexLock lock(mu_);
    // Set under the same lock that charge takes, so no timer can be armed after the present one is
    // taken away. A second finish finds nothing new to report unless records were dropped in
    // between.
    finished_ = true;
    retired = std::move(report_timer_);
    dropped = std::exchange(dropped_, {});
  }
  retired.Stop();
  report(dropped);
}

void PluginOutputBudget::report(const Dropped& dropped) const {
  if (dropped.records == 0) return;
  reporter_.Warn("plugin output over budget; records dropped", "reason",
                 "the plugin wrote more to its standard error than its log budget holds", "action",
                 "the records were dropped; lower the plugin's log level or raise the setting",
                 "plugin_name", plugin_name_, "plugin_id", plugin_id_, "limit",
                 kStderrBudgetBytesKey, "limit_bytes", limit_.bytes, "interval", limit_.interval,
                 "dropped_records", dropped.records, "dropped_bytes", dropped.bytes);
}

logging::Logger budgetedLogger(const logging::Logger& target,
                               std::shared_ptr<PluginOutputBudget> budget,
                               BudgetedRecords records) {
  return logging::Logger(
      std::make_shared<BudgetedHandler>(target.handler(), std::move(budget), records));
}

}  // namespace belmoric::plugin_runtime
