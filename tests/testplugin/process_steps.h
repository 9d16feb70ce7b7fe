#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "tests/testplugin/stdio_session.h"
#include "tests/testplugin/step.h"

namespace belmoric::testplugin {

// What the process was given when it started, taken before it opened anything of its own.
struct StartupSnapshot {
  std::vector<std::string> argv;
  std::map<std::string, std::string> environment;
  std::string cwd;
  long pid = 0;
  long pgid = 0;
  std::vector<int> blocked_signals;
  // Signals whose disposition is not the default: "ignore" or "handler".
  std::map<int, std::string> dispositions;
  std::vector<int> open_fds;
};

StartupSnapshot CaptureStartup(int argc, char** argv);

// The steps that act on the plugin's process and its stdio rather than on its calls:
//   exit status=N                 ends the process at once with the status (no transcript line)
//   die signal=N                  ends it by the signal, its default action restored
//   stderr-json key=value ...     one JSON object of the arguments (text values) on stderr
//   stderr-text TEXT...           the rest of the line as written, on stderr
//   stderr-long bytes=N [count=C] [level=L]   C lines (1) of N bytes on stderr; with a level, each
//                                 a JSON log line at that level whose message is the N bytes
//   ignore-eof                    goes on running after the session has ended
//   ignore-sigterm                SIGTERM is ignored from now on
//   grandchild [seconds=N] [record=P]  starts a process in the plugin's group that holds only
//                                 stderr, for N s; adds its pid to the file P (relative: to `dir`)
//   detach [seconds=N] [record=P] [ignore-sigterm] [clear-env]  as a daemon does: a child that
//                                 moves into a session of its own starts a process there and
//                                 ends, which leaves that process in no group of the plugin's,
//                                 holding none of its stdio and with a parent that has ended; for
//                                 N s, deaf to SIGTERM when asked, with an empty environment when
//                                 asked; adds its pid to P
//   report path=P                 writes the startup snapshot to the file P (relative: to `dir`)
//   open-streams count=N [wait_ms=M]   opens N idle streams; lists those refused within M ms
//   stop-reading                  stops reading standard input, leaving it open
//   flood-pings [timeout_ms=N]    after stop-reading: pings the agent until its answers fill the
//                                 input; records the process id, the descriptor that holds the
//                                 input, and how full the input is
// The last three need the stdio session.
class ProcessSteps {
 public:
  ProcessSteps(StdioSession* session, const StartupSnapshot* startup, std::string dir)
      : session_(session), startup_(startup), dir_(std::move(dir)) {}

  // Empty when `step` is none of these.
  std::optional<base::Result<nlohmann::json>> Run(const Step& step);
  bool ignore_end_of_input() const { return ignore_end_of_input_; }

 private:
  base::Result<nlohmann::json> Grandchild(const Step& step);
  base::Result<nlohmann::json> Detach(const Step& step);
  // Adds `pid` to the file the step's "record" names, if any.
  base::Result<> RecordPid(const Step& step, const char* verb, long pid) const;
  base::Result<nlohmann::json> Report(const Step& step);
  base::Result<nlohmann::json> OpenStreams(const Step& step);
  base::Result<nlohmann::json> FloodPings(const Step& step);

  StdioSession* const session_;
  const StartupSnapshot* const startup_;
  const std::string dir_;
  bool ignore_end_of_input_ = false;
};

}  // namespace belmoric::testplugin
