/*
 * Redirects the log lines of protobuf and gRPC into the agent's logging. RouteLibraryLogs installs
 * one callback per library; each callback picks the logger method that matches the library's
 * severity and attaches the source file and line as attributes.
 */
#include "internal/logging/library_logs/library_logs.h"

#include <google/protobuf/stubs/logging.h>
#include <grpc/support/log.h>

#include <string>

#include "internal/logging/logger.h"

namespace belmoric::logging {
namespace {

// Looked up at each record, so that the records follow the logger that the agent configured.
const Logger& ProtobufLogger() {
  static const Logger logger = NewModuleLogger(kProtobufComponent);
  return logger;
}

const Logger& GrpcLogger() {
  static const Logger logger = NewModuleLogger(kGrpcComponent);
  return logger;
}

void LogProtobuf(google::protobuf::LogLevel level, const char* filename, int line,
                 const std::string& message) {
  const Logger& logger = ProtobufLogger();
  switch (level) {
    case google::protobuf::LOGLEVEL_INFO:
      logger.Info(message, "file", filename, "line", line);
      return;
    case google::protobuf::LOGLEVEL_WARNING:
      logger.Warn(message, "file", filename, "line", line);
      return;
    // Takes errors as well as fatal messages.
    default:
      // A fatal message is followed by the library's own abort.
      logger.Error(message, "file", filename, "line", line);
      return;
  }
}

void LogGrpc(gpr_log_func_args* args) {
  const Logger& logger = GrpcLogger();
  // Building a string from a null pointer is undefined, so a missing message or file becomes empty
  // text.
  const std::string message = args->message != nullptr ? args->message : "";
  const char* file = args->file != nullptr ? args->file : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      logger.Debug(message, "file", file, "line", args->line);
      return;
    case GPR_LOG_SEVERITY_INFO:
      logger.Info(message, "file", file, "line", args->line);
      return;
    // Errors, and any severity not named above, are logged as errors.
    default:
      logger.Error(message, "file", file, "line", args->line);
      return;
  }
}

}  // namespace

// Both settings are process-wide and replace whatever handler was installed before.
void RouteLibraryLogs() {
  google::protobuf::SetLogHandler(&LogProtobuf);
  gpr_set_log_function(&LogGrpc);
}

}  // namespace belmoric::logging
