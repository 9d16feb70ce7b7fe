/*
 * Renders help and usage texts from CLI11 commands plus the texts that Describe stored for them,
 * keyed by the command's address. The full help and the text below an error share the usage line
 * and the lists; only the full help starts with the long description.
 */
#include "cmd/agent/commands/help_formatter.h"

namespace belmoric::cmd::agent::commands {

void HelpFormatter::Describe(const CLI::App* app, std::string usage, std::string long_help) {
  // Describing a command again replaces its earlier texts.
  texts_[app] = Text{std::move(usage), std::move(long_help)};
}

std::string HelpFormatter::make_description(const CLI::App* app) const {
  auto it = texts_.find(app);
  if (it == texts_.end() || it->second.long_help.empty()) return {};
  return it->second.long_help + "\n\n";
}

std::string HelpFormatter::make_usage(const CLI::App* app, std::string name) const {
  std::string line = "Usage: " + name;
  if (auto it = texts_.find(app); it != texts_.end()) {
    // The usage line starts with the command word, which `name` already ends with.
    std::size_t space = it->second.usage.find(' ');
    if (space != std::string::npos) line += it->second.usage.substr(space);
  }
  line += " [OPTIONS]";
  // The filter that accepts everything makes CLI11 return the defined sub-commands instead of the
  // parsed ones.
  if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) line += " [SUBCOMMAND]";
  return line + "\n";
}

std::string HelpFormatter::Lists(const CLI::App* app, CLI::AppFormatMode mode) const {
  auto named = [](const CLI::Option* opt) { return opt->nonpositional(); };
  std::string text = make_group("Options", false, app->get_options(named));
  // Commands that pass unknown flags on to their parent accept the parent's flags too.
  if (app->get_fallthrough() && app->get_parent() != nullptr) {
    const CLI::App* parent = app->get_parent();
    std::vector<const CLI::Option*> inherited = parent->get_options([&](const CLI::Option* opt) {
      // The parent's help flag is left out because it would show the parent's help option a second
      // time.
      return opt->nonpositional() && opt != parent->get_help_ptr();
    });
    if (!inherited.empty()) text += make_group("Inherited options", false, inherited);
  }
  return text + make_subcommands(app, mode);
}

std::string HelpFormatter::make_help(const CLI::App* app, std::string name,
                                     CLI::AppFormatMode mode) const {
  return make_description(app) + make_usage(app, name) + Lists(app, mode) + "\n";
}

std::string HelpFormatter::UsageText(const CLI::App* app, const std::string& name) const {
  return make_usage(app, name) + Lists(app, CLI::AppFormatMode::Normal) + "\n";
}

std::string CommandPath(const CLI::App* app) {
  // Built from the inside out: "get", then "config get", then "belmoric-agent config get".
  std::string path = app->get_name();
  for (const CLI::App* parent = app->get_parent(); parent != nullptr;
       parent = parent->get_parent()) {
    path = parent->get_name() + " " + path;
  }
  return path;
}

}  // namespace belmoric::cmd::agent::commands
