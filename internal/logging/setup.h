#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/logging/config.h"
#include "internal/logging/handler.h"
#include "internal/logging/log_forwarder.h"
#include "internal/logging/logger.h"

namespace belmoric::logging {

// Installs the start-up logger: text lines on standard error from DEBUG up, every attribute
// shown. The first thing the agent and each configuration command do.
void SetupBootstrapLogging();

// Builds the configured chain (interceptor, component filter, outputs) and installs it as the
// process default logger. On failure nothing is installed and the start-up logger stays.
// `forwarder` is the slot the agent fills once the bus exists; it is handed on unread.
base::Result<> ConfigureFromConfig(const Config& config,
                                   std::shared_ptr<LogForwarderSlot> forwarder);

// The chain of ConfigureFromConfig without installing it. Registers its filter and interceptor
// as the process-wide ones.
base::Result<Logger> createLoggerFromConfig(const Config& config,
                                            std::shared_ptr<LogForwarderSlot> forwarder);

// Whether standard error takes the records of an output that cannot be written, and which it shows
// already through outputs of its own: those from `shown_from` up (none when it has none).
struct StderrStandIn {
  bool stands_in = false;
  std::optional<Level> shown_from;
};

// One output: "file", "stderr" or "stdout" (compared exactly), as text lines when `format` is
// exactly "text", as JSON records otherwise, from `min_level` up or from the output's own "level"
// setting where that is higher. A file or standard output that cannot be written hands its records
// to standard error as `stand_in` says (FallbackWriter).
base::Result<HandlerPtr> createOutputHandler(std::string_view type,
                                             const std::map<std::string, nlohmann::json>& settings,
                                             std::string_view format, Level min_level,
                                             bool add_source, const Config& config,
                                             const StderrStandIn& stand_in);

base::Result<HandlerPtr> createSyslogHandler();

// Routes exceptions that escape a task body into the log, at ERROR.
void InstallTaskFailureReporter();

}  // namespace belmoric::logging
