#pragma once

#include <CLI/CLI.hpp>
#include <map>
#include <string>

namespace belmoric::cmd::agent::commands {

// The help of the command tree: each command's long description on top, its usage line with
// its arguments, then its options and, in command lists, each command's one-line summary.
class HelpFormatter final : public CLI::Formatter {
 public:
  // `usage` is the command word followed by its arguments ("get [key]"); `long_help` is shown
  // at the top of the command's own help. The one-line summary is the command's description.
  void Describe(const CLI::App* app, std::string usage, std::string long_help);

  std::string make_description(const CLI::App* app) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;

  // The help without the long description, printed below an error.
  std::string UsageText(const CLI::App* app, const std::string& name) const;

 private:
  // The option lists and the list of sub-commands.
  std::string Lists(const CLI::App* app, CLI::AppFormatMode mode) const;

  struct Text {
    std::string usage;
    std::string long_help;
  };
  std::map<const CLI::App*, Text> texts_;
};

// The words that lead to `app` from the root ("belmoric-agent config get").
std::string CommandPath(const CLI::App* app);

}  // namespace belmoric::cmd::agent::commands
