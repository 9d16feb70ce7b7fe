#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"
#include "internal/logging/handler.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

// The settings of the budget, named in the records that report it.
inline constexpr std::string_view kStderrBudgetBytesKey =
    "agent.plugin_limits.stderr_bytes_per_interval";
inline constexpr std::string_view kStderrBudgetIntervalKey =
    "agent.plugin_limits.stderr_interval_seconds";

// How much of the agent's log one plugin instance's standard error may take.
struct OutputBudgetLimit {
  std::size_t bytes = 1048576;
  std::chrono::nanoseconds interval = std::chrono::seconds(60);
};

// The bytes a record takes in the log, as the budget counts them: its message, and each
// attribute's key and value text with the blank and "=" between them.
std::size_t recordBytes(const logging::Record& record);

// Keeps one plugin instance's standard error from flooding the agent's log, and with it the log
// forwarded to the bus: the records that the plugin's output makes the agent write (its lines, the
// reports of its crashes) may take `limit.bytes` within an interval that begins with the first
// record after the previous interval ended. A record that does not fit is dropped, and counted;
// the first report of a crash in an interval is written whatever the interval has used, so that a
// crash right after a flood still names its dump. Once an interval that dropped records is over,
// one WARN, on the reporter, names the plugin and the setting and says how many records and bytes
// it dropped; the end of the output reports what the last interval dropped without waiting for it
// to end.
//
// The WARN is written by the reader of the plugin's output, never by the clock's timer thread,
// which every timer of the agent shares and which a slow log output must not hold up: at the end
// of an interval that dropped records, the timer only calls `report_due`, which wakes the reader,
// and the reader calls reportIfDue (a record that comes first reports it too).
class PluginOutputBudget {
 public:
  PluginOutputBudget(OutputBudgetLimit limit, std::string plugin_name, std::string plugin_id,
                     logging::Logger reporter, std::function<void()> report_due = {});
  ~PluginOutputBudget();
  PluginOutputBudget(const PluginOutputBudget&) = delete;
  PluginOutputBudget& operator=(const PluginOutputBudget&) = delete;

  // Whether a record of `bytes` fits in the present interval; one that does not is counted as
  // dropped.
  bool admit(std::size_t bytes) BELMORIC_EXCLUDES(mu_);
  // The same for the report of a crash, the first of which in an interval always passes.
  bool admitCrashReport(std::size_t bytes) BELMORIC_EXCLUDES(mu_);

  // Reports what an interval that is over dropped, if that is not reported yet.
  void reportIfDue() BELMORIC_EXCLUDES(mu_);

  // Reports at once what is dropped and not yet reported, and ends the wait for the interval's
  // end: for the end of the plugin's output.
  void finish() BELMORIC_EXCLUDES(mu_);

 private:
  struct Dropped {
    std::uint64_t records = 0;
    std::uint64_t bytes = 0;
  };

  bool charge(std::size_t bytes, bool crash_report) BELMORIC_EXCLUDES(mu_);
  // Starts the next interval when the present one is over, and gives what the ended one dropped.
  Dropped rollOverLocked() BELMORIC_REQUIRES(mu_);
  // Writes the WARN for `dropped`, if it counts anything.
  void report(const Dropped& dropped) const;

  const OutputBudgetLimit limit_;
  const std::string plugin_name_;
  const std::string plugin_id_;
  const logging::Logger reporter_;
  const std::function<void()> report_due_;
  base::Mutex mu_;
  base::MonoClock::time_point interval_end_ BELMORIC_GUARDED_BY(mu_);
  std::size_t used_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool crash_report_passed_ BELMORIC_GUARDED_BY(mu_) = false;
  Dropped dropped_ BELMORIC_GUARDED_BY(mu_);
  // Armed by the first drop of an interval, for its end.
  base::Timer report_timer_ BELMORIC_GUARDED_BY(mu_);
  bool armed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool finished_ BELMORIC_GUARDED_BY(mu_) = false;
};

// What a budgeted logger's records are to the budget.
enum class BudgetedRecords { kLines, kCrashReports };

// A logger that hands `target` the records that fit in `budget`. Records that `target`'s chain
// drops anyway, by their level, pass to it without being counted.
logging::Logger budgetedLogger(const logging::Logger& target,
                               std::shared_ptr<PluginOutputBudget> budget,
                               BudgetedRecords records = BudgetedRecords::kLines);

}  // namespace belmoric::plugin_runtime
