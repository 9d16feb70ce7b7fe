/*
 * Lays out a plugin store and settings on disk, starts the agent on them, and reads back what the
 * agent and its plugins left behind. The install methods and Configure only write files under the
 * temporary directory, so a test calls them before Serve, which passes the main settings file on
 * the command line. The free functions then search the collected log text or parse the files that
 * test plugins write while they run. Those files may be missing or half written when read, so the
 * JSON and pid readers return what they could parse instead of throwing on bad text.
 */
#include "tests/plugin_runtime/plugin_agent.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/base64.h"
#include "internal/process/process_stat.h"

namespace belmoric::tests::plugin_runtime {

namespace {

// The store's directory name, the manifest and active.version all take this one value, so they
// agree on the version.
constexpr const char* kVersion = "1.0.0";

// The entrypoint named here must match the file "plugin" that the install methods put in the
// version directory. No plugin requires another by default; a test that needs an order writes its
// own manifest over this one after installing.
std::string Manifest(const std::string& name) {
  return "plugin_name: " + name + "\nplugin_version: " + kVersion +
         "\nplatform: linux_amd64\nentrypoint: plugin\nstart_mode: autostart\nprovides: [" + name +
         "]\nrequires: []\n";
}

}  // namespace

PluginAgent::PluginAgent() {
  // Serve always names etc/belmoric.conf, so a test that never calls Configure still has settings,
  // with no plugin to start.
  Configure({});
}

void PluginAgent::InstallEntrypoint(const std::string& name, const std::string& body, mode_t mode) {
  const std::string root = "plugins/" + name + "/";
  const std::string version = root + kVersion + "/";
  dir_.Write(version + "manifest.yaml", Manifest(name));
  dir_.Write(version + "install.complete", "");
  dir_.Write(root + "active.version", std::string(kVersion) + "\n");
  // An empty body must leave the path free, since InstallTestPlugin creates its link there and
  // create_symlink throws if something already exists.
  if (!body.empty()) dir_.Write(version + "plugin", body, mode);
}

void PluginAgent::InstallTestPlugin(const std::string& name, const std::string& script) {
  InstallEntrypoint(name, "", 0);
  dir_.Write("plugins/" + name + "/" + kVersion + "/testplugin.script", script);
  // The test plugin finds its script beside the path it was started by, so a link will do.
  std::filesystem::create_symlink(TESTPLUGIN_PATH, VersionDir(name) + "/plugin");
}

void PluginAgent::InstallWrappedTestPlugin(const std::string& name, const std::string& wrapper,
                                           const std::string& script) {
  InstallEntrypoint(name, wrapper, 0755);
  dir_.Write("plugins/" + name + "/" + kVersion + "/testplugin.script", script);
}

std::string PluginAgent::TestPluginPath() {
  return TESTPLUGIN_PATH;
}

void PluginAgent::Configure(const std::vector<std::string>& plugins,
                            const std::string& extra_settings, const std::string& logging) {
  dir_.Write("etc/belmoric.conf", "agent.plugin_dir = " + dir_.File("plugins") +
                                      "\ndatabase.db_file_path = " + dir_.File("data/db") +
                                      "\nagent.log_file_path = " + dir_.File("log/agent.log") +
                                      "\n" + extra_settings);
  // Builds a quoted list: a and b become "a", "b", and no plugins give an empty list.
  std::string list;
  for (const std::string& name : plugins)
    list += (list.empty() ? "\"" : ", \"") + name + "\"";
  // The logging entries must precede the outputs header, because keys after it would belong to
  // that output. They must end with a newline for the header to start its own line.
  dir_.Write("etc/belmoric-settings.conf", "[agent]\nplugins = [" + list + "]\n[logging]\n" +
                                               logging +
                                               "[[logging.outputs]]\ntype = \"stderr\"\n");
}

AgentProcess PluginAgent::Serve() const {
  return Serve({});
}

AgentProcess PluginAgent::Serve(const std::vector<std::string>& launcher) const {
  return AgentProcess({"serve", "-c", dir_.File("etc/belmoric.conf")}, dir_.path(), launcher);
}

std::string PluginAgent::VersionDir(const std::string& name) const {
  return dir_.File("plugins/" + name + "/" + kVersion);
}

std::string RegisterAndReady(const std::string& name) {
  return "register name=" + name + "\nready\n";
}

std::size_t FindRecord(const std::string& log, const std::vector<std::string>& parts) {
  // Tests one line at a time, so parts spread over two records never match; within a line their
  // order is free.
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without its newline is searched too; start then passes the end of the log and
    // the loop stops.
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    bool all = true;
    for (const std::string& part : parts)
      all = all && line.find(part) != std::string_view::npos;
    if (all) return start;
    start = end + 1;
  }
  return std::string::npos;
}

std::size_t CountOccurrences(const std::string& log, const std::string& part) {
  std::size_t count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
    ++count;
  return count;
}

std::vector<nlohmann::json> JsonLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<nlohmann::json> lines;
  for (std::string line; std::getline(in, line);) {
    // The writer may be half way through its last line.
    auto parsed = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    // Stops at the first line that does not parse, so nothing after it is returned, even if valid.
    if (parsed.is_discarded()) break;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

std::vector<nlohmann::json> WaitForJsonLines(
    const std::string& path, const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lines = JsonLines(path);
    // The lines are read before the clock is checked, so even a zero limit gets one look. Both
    // outcomes return alike; the caller must check the lines to tell them apart.
    if (done(lines) || std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<nlohmann::json> WaitForJsonLines(
    AgentProcess& run, const std::string& path,
    const std::function<bool(const std::vector<nlohmann::json>&)>& done,
    std::chrono::milliseconds limit) {
  std::vector<nlohmann::json> lines;
  run.CollectUntil(
      [&] {
        // Assigned to the outer variable so that the last read survives when the limit passes.
        lines = JsonLines(path);
        return done(lines);
      },
      limit);
  return lines;
}

bool ProcessEnded(long pid) {
  auto stat = process::ReadProcessStat(static_cast<pid_t>(pid));
  return !stat || stat->ended();
}

long ReportedPid(const std::string& path) {
  std::ifstream in(path);
  // A missing or half-written file yields a discarded value, which is no object and so reports 0.
  auto report = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return report.is_object() && report.contains("pid") ? report["pid"].get<long>() : 0;
}

std::vector<long> RecordedPids(const std::string& path) {
  std::ifstream in(path);
  std::vector<long> pids;
  for (long pid = 0; in >> pid;)
    pids.push_back(pid);
  return pids;
}

std::vector<nlohmann::json> Recorded(const std::vector<nlohmann::json>& lines,
                                     const std::string& exchange) {
  std::vector<nlohmann::json> found;
  for (const auto& line : lines) {
    // Each line must have an "exchange" key, as operator[] on a const object does not add a
    // missing one.
    if (line["exchange"] == exchange) found.push_back(line);
  }
  return found;
}

std::string RecordedPayload(const nlohmann::json& line) {
  // A payload that fails to decode comes back empty, just like one that was empty.
  return base::DecodeBase64(line["payload_base64"].get<std::string>()).value_or("");
}

}  // namespace belmoric::tests::plugin_runtime
