/*
 * Carries one plugin's standard error from the pipe to the log and the dump files, and winds
 * everything down when the output ends. forwardPluginStderr sets up the budget and the crash
 * capture, ForwardLines passes each line through them, and the steps after it run in a fixed
 * order: capture, budget, nudge callback, pipe, `done`. drainPluginStderr is called from another
 * thread and meets the reader through the pipe's Stop and the signal alone.
 */
#include "internal/modules/plugin_runtime/output/forward_plugin_stderr.h"

#include <exception>
#include <optional>
#include <utility>

#include "internal/modules/plugin_runtime/output/capped_line_reader.h"
#include "internal/modules/plugin_runtime/output/crash_capture.h"
#include "internal/modules/plugin_runtime/output/plugin_log_line.h"

namespace belmoric::plugin_runtime {
namespace {

constexpr std::string_view kTruncatedSuffix = " \u2026[truncated]";

// Reads until the output ends; returns what ended it when that was not the end of the output.
std::optional<base::Error> ForwardLines(const PluginStderrStream& stream,
                                        const logging::Logger& root_logger, crashCapture& capture) {
  BufferedReader reader(*stream.pipe, kStderrBufferBytes);
  for (;;) {
    // A read can bring a line and an error together, as when the output ends without a newline.
    // The line is therefore handled first and the error looked at last.
    CappedLine read = readCappedLogLine(reader);
    if (read.truncated) {
      stream.module_logger.Debug("plugin log line exceeded cap; truncated", "plugin_id",
                                 stream.plugin_id, "cap_bytes", kLogLineCapBytes);
      // Added before the capture sees the line, so a dump shows the cut as well.
      read.line += kTruncatedSuffix;
    }
    // Blank lines go neither to the log nor to a dump. A line that the capture consumes belongs to
    // a crash and is not logged as a record.
    if (!read.line.empty() && !capture.consume(read.line)) {
      logPluginRecord(root_logger,
                      parsePluginLogLine(read.line, stream.plugin_name, stream.plugin_id));
    }
    if (!read.error) continue;
    if (base::Is(*read.error, ErrEndOfStream)) return std::nullopt;
    return read.error;
  }
}

}  // namespace

void forwardPluginStderr(const PluginStderrStream& stream, base::Signal& done) {
  stream.module_logger.Debug("starting log forwarding for plugin", "plugin_id", stream.plugin_id);
  // Declared outside the try block so that the steps after it can still reach them. Either may be
  // empty there, when the exception came before it was made.
  std::shared_ptr<PluginOutputBudget> budget;
  std::optional<crashCapture> capture;
  std::optional<std::string> unexpected;
  try {
    // The pipe outlives the budget, whose timer finish() stops; the budget, the reader's reads.
    budget = std::make_shared<PluginOutputBudget>(stream.budget, stream.plugin_name,
                                                  stream.plugin_id, stream.module_logger,
                                                  [pipe = stream.pipe.get()] { pipe->Nudge(); });
    stream.pipe->OnNudge([budget = budget.get()] { budget->reportIfDue(); });
    // Both loggers draw on the same budget; they differ in that the one for crash reports may pass
    // once when the budget is used up.
    const logging::Logger root_logger = budgetedLogger(stream.root_logger, budget);
    capture.emplace(CrashCaptureSettings{
        .dump_dir = stream.dump_dir,
        .plugin_name = stream.plugin_name,
        .plugin_id = stream.plugin_id,
        .root_logger = root_logger,
        .report_logger = budgetedLogger(stream.root_logger, budget, BudgetedRecords::kCrashReports),
        .module_logger = stream.module_logger,
        .wall_clock = stream.wall_clock});
    std::optional<base::Error> ended = ForwardLines(stream, root_logger, *capture);
    // A stop is an expected way to end, so it is not logged as an error.
    if (ended && base::Is(*ended, ErrReaderStopped)) {
      stream.module_logger.Debug("log forwarding stopped before the end of plugin output",
                                 "plugin_id", stream.plugin_id);
    } else if (ended) {
      stream.module_logger.Error("error reading logs from plugin", "plugin_id", stream.plugin_id,
                                 "error", *ended);
    }
  } catch (const std::exception& failure) {
    unexpected = failure.what();
  } catch (...) {
    unexpected = "unknown exception";
  }
  try {
    // Comes before the budget's finish: a crash report written here is still charged, and if it is
    // dropped, the budget's last WARN counts it.
    if (capture) capture->finish();
  } catch (...) {
    // The dump stays on disk; losing its report must not keep the pipe open.
  }
  try {
    if (budget) budget->finish();
  } catch (...) {
    // Nor may losing the count of what the budget dropped.
  }
  // The callback holds a plain pointer to the budget, which may go when this function returns,
  // while others may still share the pipe.
  stream.pipe->OnNudge({});
  if (unexpected) {
    stream.module_logger.Error("plugin logging error", "plugin_id", stream.plugin_id, "error",
                               base::Error(*unexpected));
  }
  stream.pipe->Close();
  stream.module_logger.Debug("log forwarding stopped for plugin", "plugin_id", stream.plugin_id);
  // Closed last, so that whoever waits for it finds the dump finished and the pipe closed.
  done.Close();
}

bool drainPluginStderr(PluginStderrPipe& pipe, const base::Signal& done,
                       base::MonoClock::time_point deadline) {
  if (done.WaitUntil(deadline)) return true;
  // Stop asks the reader to end and does not wait for it. The wait that follows has no deadline,
  // so a reader must be running or have ended already. Output that ends just after the deadline
  // still gives false.
  pipe.Stop();
  done.Wait();
  return false;
}

}  // namespace belmoric::plugin_runtime
