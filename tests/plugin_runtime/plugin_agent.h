#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "tests/agent_process/agent_process.h"

namespace belmoric::tests::plugin_runtime {

// How long a test waits for the agent to start its plugins, and to shut down: generous, for a
// sanitized build on a loaded machine; a passing test never waits them out.
inline constexpr std::chrono::seconds kStartUp{60};
inline constexpr std::chrono::seconds kShutdown{60};

// One agent installation in a temporary directory: settings whose every path lies inside it, a
// plugin store the runtime reads (version 1.0.0 of each plugin, manifest, completion marker and
// active pointer), and the real program started on them.
class PluginAgent {
 public:
  PluginAgent();

  // Installs `name` with the test plugin as its entrypoint, running `script` (one step a line).
  void InstallTestPlugin(const std::string& name, const std::string& script);
  // Installs `name` whose manifest names the entrypoint "plugin"; `body` is written there with
  // `mode` unless `body` is empty, which leaves the entrypoint missing.
  void InstallEntrypoint(const std::string& name, const std::string& body, mode_t mode);
  // Installs `name` with `wrapper`, a shell script, as its entrypoint, which is to end with
  // `exec -a "$0" <TestPluginPath()>`: the test plugin then runs `script` as it would for
  // InstallTestPlugin.
  void InstallWrappedTestPlugin(const std::string& name, const std::string& wrapper,
                                const std::string& script);
  // The test plugin's program.
  static std::string TestPluginPath();

  // The settings of the next Serve: the plugins to start at autostart, in this order, more lines
  // of the main settings file ("key = value"), and the entries of the [logging] table that come
  // before its one output, to standard error.
  void Configure(const std::vector<std::string>& plugins, const std::string& extra_settings = "",
                 const std::string& logging = "level = \"debug\"\n");

  AgentProcess Serve() const;
  // Serve, through `launcher` (see AgentProcess).
  AgentProcess Serve(const std::vector<std::string>& launcher) const;

  // The version directory of `name`, where the test plugin reads its script and writes its
  // transcript and reports.
  std::string VersionDir(const std::string& name) const;
  // The directory of the agent's log file, beside which crash dumps go.
  std::string LogDir() const { return dir_.File("log"); }
  const base::testing::TempDir& dir() const { return dir_; }

 private:
  base::testing::TempDir dir_;
};

// The steps of a test plugin that registers as `name` and says it is ready.
std::string RegisterAndReady(const std::string& name);

// The byte offset in `log` of the first line holding every one of `parts`; npos when there is
// none.
std::size_t FindRecord(const std::string& log, const std::vector<std::string>& parts);

// How often `part` occurs in `log`.
std::size_t CountOccurrences(const std::string& log, const std::string& part);

// The complete lines of a JSON-lines file (a test plugin's record or transcript); none when it is
// missing.
std::vector<nlohmann::json> JsonLines(const std::string& path);

// Another process writes `path`: looks again every 50 ms until `done` holds for its lines or
// `limit` has passed, and returns the lines it saw last.
std::vector<nlohmann::json> WaitForJsonLines(
    const std::string& path, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit);

// WaitForJsonLines while `run` keeps going: its output is collected meanwhile, so that it never
// blocks on a full pipe.
std::vector<nlohmann::json> WaitForJsonLines(
    AgentProcess& run, const std::string& path,
    const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit);

// Gone, or dead and waiting for its new parent to reap it.
bool ProcessEnded(long pid);

// The process id that a test plugin's "report" step wrote to `path`; 0 when there is none.
long ReportedPid(const std::string& path);
// The process ids, one a line, that the "grandchild record=" and "detach record=" steps of every
// run of a plugin added to `path`.
std::vector<long> RecordedPids(const std::string& path);

// The lines of a test plugin's message record ("record" step) that came on `exchange`.
std::vector<nlohmann::json> Recorded(const std::vector<nlohmann::json>& lines,
                                     const std::string& exchange);
// The payload of one recorded message.
std::string RecordedPayload(const nlohmann::json& line);

}  // namespace belmoric::tests::plugin_runtime
