/*
 * Builds the agent's command line with CLI11, parses the words and runs the command they select.
 * The CommandTree constructor binds flags and positional words to member fields; parsing fills
 * those fields, and Run then finds the innermost named command and either calls the serve action
 * or goes through Dispatch. Dispatch counts the words before it calls a settings command. Errors
 * from parsing, serving and dispatching leave through Report, which prints them with the usage of
 * the command concerned and hands the same error back.
 */
#include "cmd/agent/commands/command_tree.h"

#include <CLI/CLI.hpp>

#include "cmd/agent/commands/help_formatter.h"
#include "cmd/agent/commands/version.h"
#include "internal/commands/config_update.h"
#include "internal/commands/config_view.h"

namespace belmoric::cmd::agent::commands {
namespace {

constexpr std::string_view kConfigFlagHelp = "Path to configuration file";

// Who may take how many positional words.
struct ArgCount {
  std::size_t min;
  std::size_t max;  // SIZE_MAX: no upper bound
};

// With min equal to max the count must match: {2, 2} and one word give "requires exactly 2
// arguments, got 1". Otherwise only min is compared, which is enough for the open-ended {1,
// SIZE_MAX} of `config update`.
base::Result<> CheckArgCount(const std::vector<std::string>& args, ArgCount count) {
  const std::size_t n = args.size();
  if (count.min == count.max && n != count.min) {
    return base::Fail(base::Errorf("requires exactly {} argument{}, got {}", count.min,
                                   count.min == 1 ? "" : "s", n));
  }
  if (n < count.min) {
    return base::Fail(base::Errorf("requires at least {} argument{}, got {}", count.min,
                                   count.min == 1 ? "" : "s", n));
  }
  return {};
}

// The text ends without a newline, because HelpFormatter::make_description adds the blank line
// that follows it.
std::string LongHelpWithExamples(std::string_view summary,
                                 const std::vector<std::string_view>& examples) {
  std::string text = fmt::format("{}\n\t\nExamples:", summary);
  for (std::string_view example : examples)
    text += fmt::format("\n  {}", example);
  return text;
}

// The command tree with the settings its flags and arguments write.
class CommandTree {
 public:
  CommandTree() {
    formatter_ = std::make_shared<HelpFormatter>();
    // Must come before the first add_subcommand: CLI11 copies the parent's formatter into a
    // sub-command when it is created.
    root_.formatter(formatter_);
    // A minimum of zero lets the bare program name parse, and Run then starts the service.
    root_.require_subcommand(0, 1);
    root_.add_option("-c,--config", config_path_, std::string(kConfigFlagHelp));
    formatter_->Describe(&root_, "belmoric-agent",
                         "Belmoric Agent provides system monitoring, plugin management, \n"
                         "and remote administration capabilities for enterprise environments.\n"
                         "\n"
                         "If no command is specified, the 'serve' command will be executed by "
                         "default.");

    serve_ = root_.add_subcommand("serve", "Start the Belmoric Agent service");
    // Writes the same field as the root's flag, so `-c x` and `serve -c x` reach the serve action
    // with the same path.
    serve_->add_option("-c,--config", config_path_, std::string(kConfigFlagHelp));
    IgnoreWords(serve_);
    formatter_->Describe(serve_, "serve",
                         "Start the Belmoric Agent in service mode. This is the normal\n"
                         "operation mode where the agent runs continuously, managing plugins\n"
                         "and handling remote connections.");

    version_ = root_.add_subcommand("version", "Display version information");
    IgnoreWords(version_);
    formatter_->Describe(version_, "version",
                         "Display the Belmoric Agent version and build information.");

    config_ = root_.add_subcommand("config", "Configuration management commands");
    config_->require_subcommand(0, 1);
    // Goes to config_flag_, the path that Dispatch gives the settings commands; config_path_ is
    // read for the serve action.
    config_->add_option("-c,--config", config_flag_, std::string(kConfigFlagHelp));
    // A word that names no settings command, as in `config what`, lands here instead of failing
    // the parse, and Dispatch prints the help of `config`.
    IgnoreWords(config_);
    formatter_->Describe(config_, "config", "Manage Belmoric Agent configuration settings.");

    get_ = AddConfigCommand(
        "get", "get [key]", "Get configuration value",
        LongHelpWithExamples("Display the current value of a configuration setting.",
                             {"belmoric-agent config get agent.heartbeat_interval_seconds",
                              "belmoric-agent config get agent.plugin_dir"}));
    update_ = AddConfigCommand(
        "update", "update [key=value] [key=value] ...", "Update configuration values",
        LongHelpWithExamples(
            "Update multiple configuration values and save them to the configuration file.",
            {"belmoric-agent config update agent.heartbeat_interval_seconds=45",
             "belmoric-agent config update agent.heartbeat_interval_seconds=45 "
             "agent.plugin_dir=/opt/plugins",
             "belmoric-agent config update agent.heartbeat_interval_seconds=30 "
             "agent.plugin_start_timeout_seconds=120",
             "belmoric-agent config update api_gateway.UEM_HOST=backend.example.invalid "
             "api_gateway.UEM_DEPLOYMENT_KEY=example-deployment-key"}));
    set_ = AddConfigCommand(
        "set", "set [key] [value]", "Set configuration value",
        LongHelpWithExamples(
            "Set a single configuration value and save it to the configuration file.",
            {"belmoric-agent config set agent.heartbeat_interval_seconds 45",
             "belmoric-agent config set api_gateway.UEM_HOST backend.example.invalid"}));
    delete_ = AddConfigCommand(
        "delete", "delete [key]", "Delete configuration key",
        LongHelpWithExamples("Delete a configuration key and save the updated configuration.",
                             {"belmoric-agent config delete agent.custom_setting",
                              "belmoric-agent config delete api_gateway.deployment_key"}));
  }

  base::Result<int> Run(std::string_view version, const std::vector<std::string>& args,
                        const ServeAction& serve, std::ostream& out, std::ostream& err) {
    // The parser takes the words last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // Both help exceptions derive from ParseError, so their handlers must stand before the general
    // one; otherwise `--help` would be reported as an error.
    try {
      root_.parse(reversed);
    } catch (const CLI::CallForHelp&) {
      // CLI11 hands the request down to the parsed sub-command, so asking the root is enough for
      // `config get --help` too.
      out << root_.help();
      return 0;
    } catch (const CLI::CallForAllHelp&) {
      out << root_.help("", CLI::AppFormatMode::All);
      return 0;
    } catch (const CLI::ParseError& e) {
      // Selected gives the innermost command reached before the parse failed, so `config get k
      // --bogus` is answered with the usage of `config get`.
      return Report(Selected(), base::Error(e.what()), err);
    }

    CLI::App* selected = Selected();
    if (selected == &root_ || selected == serve_) {
      base::Result<int> served = serve(config_path_, std::string(version));
      if (!served) return Report(selected, served.error(), err);
      // A nonzero status such as 3 is still a success here: it is passed on unchanged and no usage
      // is printed.
      return served;
    }
    base::Result<> result = Dispatch(selected, version, out);
    if (!result) return Report(selected, result.error(), err);
    return 0;
  }

 private:
  // Positional words that a command accepts and does not use.
  void IgnoreWords(CLI::App* app) { app->add_option("args", ignored_)->group(""); }

  // The settings commands all store their words in args_. They can share it because `config`
  // admits at most one sub-command per parse.
  CLI::App* AddConfigCommand(const std::string& name, std::string usage, std::string summary,
                             std::string long_help) {
    CLI::App* app = config_->add_subcommand(name, std::move(summary));
    // A `--config` after the command's own words belongs to `config`.
    app->fallthrough();
    // Bound to a vector without a limit, so a wrong number of words passes the parser and is left
    // to CheckArgCount. The empty group keeps the entry out of the help.
    app->add_option("args", args_)->group("");
    formatter_->Describe(app, std::move(usage), std::move(long_help));
    return app;
  }

  // The innermost command that the words named.
  CLI::App* Selected() {
    // Without a filter, get_subcommands returns the parsed sub-commands. For `config get k` the
    // walk goes from the root to `config` to `get`; with no command it stays at the root.
    CLI::App* app = &root_;
    while (!app->get_subcommands().empty())
      app = app->get_subcommands().front();
    return app;
  }

  // A command other than `serve`.
  base::Result<> Dispatch(CLI::App* selected, std::string_view version, std::ostream& out) {
    if (selected == version_) {
      PrintVersion(out, version);
      return {};
    }
    if (selected == config_) {
      // The argument is the prefix that CLI11 puts before the command's own name, so the usage
      // line reads "belmoric-agent config".
      out << config_->help(CommandPath(&root_));
      return {};
    }
    if (selected == get_) {
      // The count must be checked before args_ is indexed: after a bare `config get` the vector is
      // empty.
      if (auto count = CheckArgCount(args_, {1, 1}); !count) return count;
      return belmoric::commands::GetConfig(config_flag_, args_[0], out);
    }
    if (selected == update_) {
      if (auto count = CheckArgCount(args_, {1, SIZE_MAX}); !count) return count;
      return belmoric::commands::UpdateMultipleConfig(config_flag_, args_, out);
    }
    if (selected == set_) {
      if (auto count = CheckArgCount(args_, {2, 2}); !count) return count;
      return belmoric::commands::SetConfig(config_flag_, args_[0], args_[1], out);
    }
    // Only `delete` is left here. A new command needs its own branch above, or it would delete a
    // key.
    if (auto count = CheckArgCount(args_, {1, 1}); !count) return count;
    return belmoric::commands::DeleteConfig(config_flag_, args_[0], out);
  }

  // Returns std::unexpected so that Run can return it directly as its own result. A bare `config
  // get` prints "Error: requires exactly 1 argument, got 0" and then "Usage: belmoric-agent config
  // get [key] [OPTIONS]", followed by the option lists.
  std::unexpected<base::Error> Report(const CLI::App* app, const base::Error& error,
                                      std::ostream& err) {
    err << "Error: " << error.Message() << '\n' << formatter_->UsageText(app, CommandPath(app));
    return base::Fail(error);
  }

  // The second argument is the name that CommandPath puts at the front of every usage line.
  CLI::App root_{"Belmoric Agent - System monitoring and management (defaults to 'serve')",
                 "belmoric-agent"};
  // Shared with the CLI11 commands; kept here as well because Describe and UsageText are not part
  // of CLI::Formatter.
  std::shared_ptr<HelpFormatter> formatter_;
  // These pointers do not own anything: the sub-commands belong to their parent commands and live
  // as long as root_.
  CLI::App* serve_ = nullptr;
  CLI::App* version_ = nullptr;
  CLI::App* config_ = nullptr;
  CLI::App* get_ = nullptr;
  CLI::App* update_ = nullptr;
  CLI::App* set_ = nullptr;
  CLI::App* delete_ = nullptr;

  // The parser writes these fields through references taken by add_option, so the tree must stay
  // at one address once it is built.
  std::string config_path_;
  std::string config_flag_;
  std::vector<std::string> args_;
  std::vector<std::string> ignored_;
};

}  // namespace

base::Result<int> Execute(std::string_view version, const std::vector<std::string>& args,
                          const ServeAction& serve, std::ostream& out, std::ostream& err) {
  // A new tree for each call, so no words or flags of an earlier call remain in its fields.
  CommandTree tree;
  return tree.Run(version, args, serve, out, err);
}

}  // namespace belmoric::cmd::agent::commands
