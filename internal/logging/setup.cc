#include "internal/logging/setup.h"

#include <fmt/format.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "internal/base/task_group.h"
#include "internal/logging/bootstrap_logger.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/fallback_writer.h"
#include "internal/logging/file_output_config.h"
#include "internal/logging/json_handler.h"
#include "internal/logging/level.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/multi_handler.h"
#include "internal/logging/rotating_file_writer.h"
#include "internal/logging/simple_text_handler.h"

namespace belmoric::logging {
namespace {

HandlerPtr FormattedOutput(std::shared_ptr<Writer> writer, std::string_view format,
                           HandlerOptions options, const Config& config) {
  if (format == "text") return NewSimpleTextHandlerWithConfig(std::move(writer), options, config);
  return std::make_shared<JsonHandler>(std::move(writer), options);
}

// The writer of an output other than standard error, with standard error standing in for it
// while it cannot be written, as `stand_in` says.
std::shared_ptr<Writer> WithStandIn(std::shared_ptr<Writer> writer, std::string name,
                                    const std::map<std::string, nlohmann::json>& settings,
                                    const StderrStandIn& stand_in) {
  if (!stand_in.stands_in) return writer;
  return std::make_shared<FallbackWriter>(std::move(writer), std::move(name), StderrWriter(),
                                          stand_in.shown_from, parseFallbackNotices(settings));
}

// The lowest level that an output writes, its "level" setting; nothing when it has none or one
// that does not read as a level (which warnUnreadableLevels reports), and the output then writes
// whatever the filter passes.
std::optional<Level> outputLevel(const std::map<std::string, nlohmann::json>& settings) {
  auto level = settings.find("level");
  if (level == settings.end() || !level->second.is_string()) return std::nullopt;
  auto parsed = parseLevel(level->second.get<std::string>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

// What the standard error outputs show: from the lowest level one of them writes, nothing when
// there is none. One that shows every record the filter passes leaves nothing for standard error
// to stand in with; otherwise it takes the records below that level from an output that cannot be
// written, and the others are there already.
StderrStandIn stderrStandIn(const std::vector<OutputConfig>& outputs) {
  std::optional<Level> shown_from;
  for (const OutputConfig& output : outputs) {
    if (output.Type != "stderr") continue;
    const Level lowest = outputLevel(output.Config).value_or(kLevelTrace);
    if (!shown_from || lowest < *shown_from) shown_from = lowest;
  }
  return {.stands_in = !shown_from || *shown_from > kLevelTrace, .shown_from = shown_from};
}

// The filter takes a global level it cannot read for "info", and a component's for the global
// level; each such value is warned about once, when logging is configured.
void warnUnreadableLevels(const Config& config) {
  const Logger logger = NewModuleLogger("agent-core:config");
  const auto global = parseLevel(config.Level);
  const std::string global_name = global ? config.Level : "info";
  if (!global) {
    logger.Warn("log level not recognised", "setting", "logging.level", "value", config.Level,
                "used", global_name);
  }
  for (const auto& [component, level] : config.Components) {
    if (parseLevel(level)) continue;
    logger.Warn("log level not recognised", "setting", "logging.components." + component, "value",
                level, "used", global_name);
  }
  for (std::size_t i = 0; i < config.Outputs.size(); ++i) {
    const auto& settings = config.Outputs[i].Config;
    auto level = settings.find("level");
    if (level == settings.end() || outputLevel(settings)) continue;
    logger.Warn("log level not recognised", "setting", fmt::format("logging.outputs[{}].level", i),
                "value",
                level->second.is_string() ? level->second.get<std::string>() : level->second.dump(),
                "used", "every level the filter passes");
  }
}

}  // namespace

void InstallTaskFailureReporter() {
  base::SetTaskFailureReporter([](std::string_view task, std::string_view what) {
    try {
      static const Logger logger = NewModuleLogger("agent-core:log-interceptor");
      logger.Error("task ended by an unexpected exception", "task", task, "error", what);
    } catch (...) {
      // The log itself failed: one plain line on standard error is all that is left.
      const std::string line = fmt::format("task {} failed: {}\n", task, what);
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
  });
}

void SetupBootstrapLogging() {
  auto output = NewSimpleTextHandler(StderrWriter(), HandlerOptions{kLevelDebug, false});
  SetDefault(Logger(std::make_shared<BootstrapLogger>(std::move(output))));
  InstallTaskFailureReporter();
}

base::Result<HandlerPtr> createSyslogHandler() {
  return base::Fail(base::Error("syslog output not yet implemented"));
}

base::Result<HandlerPtr> createOutputHandler(std::string_view type,
                                             const std::map<std::string, nlohmann::json>& settings,
                                             std::string_view format, Level min_level,
                                             bool add_source, const Config& config,
                                             const StderrStandIn& stand_in) {
  HandlerOptions options{min_level, add_source};
  if (auto floor = outputLevel(settings); floor && *floor > min_level) options.level = *floor;
  if (type == "file") {
    auto file = parseFileConfig(settings);
    if (!file) return base::Fail(file.error());
    auto writer = std::make_shared<RotatingFileWriter>(RotatingFileWriter::Options{
        .path = file->Path,
        .max_size_mb = file->MaxSize,
        .max_age_days = file->MaxAge,
        .max_files = file->MaxFiles,
        .compress = file->Compress,
    });
    return FormattedOutput(WithStandIn(std::move(writer), file->Path, settings, stand_in), format,
                           options, config);
  }
  if (type == "stderr") return FormattedOutput(StderrWriter(), format, options, config);
  if (type == "stdout") {
    return FormattedOutput(WithStandIn(StdoutWriter(), "/dev/stdout", settings, stand_in), format,
                           options, config);
  }
  if (type == "syslog") return createSyslogHandler();
  return base::Fail(base::Errorf("unknown output type: {}", type));
}

base::Result<Logger> createLoggerFromConfig(const Config& config,
                                            std::shared_ptr<LogForwarderSlot> forwarder) {
  // Records of an output that cannot be written go to standard error instead, unless an output
  // there shows them already.
  const StderrStandIn stand_in = stderrStandIn(config.Outputs);
  std::vector<HandlerPtr> outputs;
  for (const OutputConfig& output : config.Outputs) {
    auto handler = createOutputHandler(output.Type, output.Config, config.Format, kLevelTrace,
                                       config.AddSource, config, stand_in);
    if (!handler) {
      return base::Fail(base::Wrapf(handler.error(), "failed to create {} handler", output.Type));
    }
    outputs.push_back(std::move(*handler));
  }
  if (outputs.empty()) {
    outputs.push_back(std::make_shared<JsonHandler>(StderrWriter(),
                                                    HandlerOptions{kLevelTrace, config.AddSource}));
  }
  HandlerPtr sink =
      outputs.size() == 1 ? outputs.front() : std::make_shared<MultiHandler>(std::move(outputs));

  auto filter = NewComponentFilterHandler(std::move(sink), config);
  SetGlobalFilterHandler(filter);
  auto interceptor =
      std::make_shared<const LogInterceptor>(filter, std::move(forwarder), config.EnableForwarding);
  SetGlobalInterceptor(interceptor);
  return Logger(interceptor);
}

base::Result<> ConfigureFromConfig(const Config& config,
                                   std::shared_ptr<LogForwarderSlot> forwarder) {
  auto logger = createLoggerFromConfig(config, std::move(forwarder));
  if (!logger) return base::Fail(base::Wrap(logger.error(), "failed to create logger from config"));
  SetDefault(std::move(*logger));
  InstallTaskFailureReporter();
  warnUnreadableLevels(config);
  return {};
}

}  // namespace belmoric::logging
