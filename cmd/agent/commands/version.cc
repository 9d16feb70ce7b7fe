/*
 * Composes the version text from the agent version passed in and values fixed when the program is
 * built.
 */
#include "cmd/agent/commands/version.h"

namespace belmoric::cmd::agent::commands {
namespace {

constexpr std::string_view kOperatingSystem = "linux";

#if defined(__x86_64__)
// One of these branches has to match, since PrintVersion needs the name; otherwise the build
// stops.
constexpr std::string_view kProcessor = "amd64";
#elif defined(__aarch64__)
constexpr std::string_view kProcessor = "arm64";
#elif defined(__i386__)
constexpr std::string_view kProcessor = "386";
#elif defined(__arm__)
constexpr std::string_view kProcessor = "arm";
#else
#error "unknown processor: add its name here"
#endif

}  // namespace

std::string ToolchainText() {
  // Only the version comes from the compiler; the "gcc " is fixed text.
  return std::string("gcc ") + __VERSION__;
}

void PrintVersion(std::ostream& out, std::string_view agent_version) {
  out << "Belmoric Agent " << agent_version << '\n';
  out << "Built with " << ToolchainText() << ' ' << kOperatingSystem << '/' << kProcessor << '\n';
}

}  // namespace belmoric::cmd::agent::commands
