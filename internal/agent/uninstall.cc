#include "internal/agent/uninstall.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/agent/command_runner.h"
#include "internal/agent/executable_lookup.h"
#include "internal/agent/shell_quote.h"
#include "internal/base/go_quote.h"
#include "internal/logging/logger.h"

namespace belmoric::agent {
namespace {

constexpr std::string_view kPackageName = "belmoric-agent";
constexpr std::string_view kUnitName = "belmoric-agent-uninstall";
constexpr std::string_view kUnitDescription =
    "Schedules the one-time uninstallation of the Belmoric Agent";
constexpr int kDelayMinutes = 1;
// The unit that runs the agent as a service.
constexpr std::string_view kServiceUnitName = "belmoric-agent.service";

const logging::Logger& uninstallLogger() {
  static const logging::Logger logger = logging::NewModuleLogger("agent-core:uninstall");
  return logger;
}

// The package manager's path first, then its arguments.
std::optional<std::vector<std::string>> findRemovalCommand(const std::string& search_path) {
  if (auto dnf = lookPath("dnf", search_path)) {
    return std::vector<std::string>{*dnf, "remove", "-y", std::string(kPackageName)};
  }
  if (auto dpkg = lookPath("dpkg", search_path)) {
    return std::vector<std::string>{*dpkg, "-r", std::string(kPackageName)};
  }
  return std::nullopt;
}

base::Error schedulingFailure(std::string_view scheduler, const base::Error& cause,
                              std::string_view output) {
  return base::WrapWithMessage(
      cause, fmt::format("failed to schedule uninstall task with {}: {} - {}", scheduler,
                         cause.Message(), output));
}

// The job of the transient unit: the removal, and when it fails (dpkg's lock held by another
// package manager, a maintainer script failing) the start of the agent's own unit, which does not
// restart an agent that exited after scheduling its removal and would otherwise leave the host
// without one until the next boot. The job then ends well, so that its unit is unloaded and a
// later delete request can schedule it again. Without a shell or systemctl the removal runs alone.
std::vector<std::string> removalJob(const std::vector<std::string>& removal,
                                    const std::string& search_path) {
  auto sh = lookPath("sh", search_path);
  auto systemctl = lookPath("systemctl", search_path);
  if (!sh || !systemctl) return removal;
  std::string line;
  for (const std::string& word : removal) {
    line += shellQuote(word);
    line += ' ';
  }
  line += fmt::format("|| {} start {}", shellQuote(*systemctl), kServiceUnitName);
  return {*sh, "-c", std::move(line)};
}

base::Result<> scheduleWithSystemdRun(const std::string& systemd_run,
                                      const std::vector<std::string>& removal,
                                      const UninstallOptions& options) {
  std::vector<std::string> args = {"--on-active",   fmt::format("{}min", kDelayMinutes),
                                   "--unit",        std::string(kUnitName),
                                   "--description", std::string(kUnitDescription)};
  const std::vector<std::string> job = removalJob(removal, options.search_path);
  args.insert(args.end(), job.begin(), job.end());
  CommandOutcome outcome = runCombinedOutput(systemd_run, args, options.command_timeout);
  if (outcome.error)
    return base::Fail(schedulingFailure("systemd-run", *outcome.error, outcome.output));
  uninstallLogger().Debug("successfully scheduled linux uninstall task with systemd-run");
  return {};
}

base::Result<> scheduleWithAt(const std::string& at, const std::vector<std::string>& removal,
                              const UninstallOptions& options) {
  // The job reaches `at` through `echo`, which some shells let rewrite backslash sequences; a
  // path holding one could not arrive as written.
  for (const std::string& word : removal) {
    if (word.find('\\') != std::string::npos) {
      return base::Fail(
          base::Errorf("failed to schedule uninstall task with 'at': path {} contains a backslash",
                       base::GoQuote(word)));
    }
  }
  std::string job;
  for (const std::string& word : removal) {
    if (!job.empty()) job += ' ';
    job += shellQuote(word);
  }
  const std::string shell_line =
      fmt::format("echo {} | {} now + {} minutes", shellQuote(job), shellQuote(at), kDelayMinutes);

  auto sh = lookPath("sh", options.search_path);
  if (!sh) {
    return base::Fail(schedulingFailure(
        "'at'", base::Error("exec: \"sh\": executable file not found in $PATH"), ""));
  }
  CommandOutcome outcome = runCombinedOutput(*sh, {"-c", shell_line}, options.command_timeout);
  if (outcome.error) return base::Fail(schedulingFailure("'at'", *outcome.error, outcome.output));
  uninstallLogger().Debug("successfully scheduled linux uninstall task with 'at'");
  return {};
}

}  // namespace

UninstallOptions defaultUninstallOptions() {
  UninstallOptions options;
  options.search_path = processSearchPath();
  return options;
}

base::Result<> ScheduleUninstall(const UninstallOptions& options) {
  uninstallLogger().Info("scheduling agent uninstallation", "delay",
                         std::chrono::minutes(kDelayMinutes));
  return scheduleLinuxUninstall(options);
}

base::Result<> scheduleLinuxUninstall(const UninstallOptions& options) {
  auto removal = findRemovalCommand(options.search_path);
  if (!removal) {
    return base::Fail(base::Error("could not find 'dnf' or 'dpkg' package manager in PATH"));
  }
  if (auto systemd_run = lookPath("systemd-run", options.search_path)) {
    return scheduleWithSystemdRun(*systemd_run, *removal, options);
  }
  uninstallLogger().Debug("systemd-run not found, attempting to use 'at' as a fallback");
  auto at = lookPath("at", options.search_path);
  if (!at) {
    return base::Fail(base::Error(
        "failed to find a scheduler: neither 'systemd-run' nor 'at' are available in PATH"));
  }
  return scheduleWithAt(*at, *removal, options);
}

}  // namespace belmoric::agent
