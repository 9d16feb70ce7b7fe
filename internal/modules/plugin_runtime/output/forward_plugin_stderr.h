#pragma once

#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/mono_clock.h"
#include "internal/base/signal.h"
#include "internal/logging/logger.h"
#include "internal/modules/plugin_runtime/output/output_budget.h"
#include "internal/modules/plugin_runtime/output/plugin_stderr_pipe.h"

namespace belmoric::plugin_runtime {

// One plugin instance's standard error and where what it says goes.
struct PluginStderrStream {
  // Read and closed by the reader alone.
  std::shared_ptr<PluginStderrPipe> pipe;
  std::string plugin_name;
  std::string plugin_id;
  // crashDumpDir, taken once for the stream.
  std::string dump_dir;
  // The process default logger: the plugin's lines and the crash reports go here.
  logging::Logger root_logger;
  logging::Logger module_logger;
  // What the plugin's output may write to the root logger; its WARN goes to the module logger.
  OutputBudgetLimit budget;
  const base::Clock* wall_clock = &base::SystemClock();
};

// The reader task of an instance: re-logs each line of the plugin's standard error within the
// instance's budget, keeps its crash output in dump files, and ends at the end of the output, on a
// read error or when the pipe is stopped. On the way out it finishes an open dump, reports what
// the budget dropped, closes the pipe and closes `done`.
void forwardPluginStderr(const PluginStderrStream& stream, base::Signal& done);

// For the exit path: lets the reader run until the output ends or `deadline` passes, then stops
// it, and returns once it has ended. True when the output ended by itself.
bool drainPluginStderr(PluginStderrPipe& pipe, const base::Signal& done,
                       base::MonoClock::time_point deadline);

}  // namespace belmoric::plugin_runtime
