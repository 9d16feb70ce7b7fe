/*
 * Applies a log level request: the global level first, when one is given, then the component
 * entries in payload order. A level is changed in memory before it is stored as an override
 * setting, and a refused change is not stored. A failure is logged and the remaining entries are
 * still applied; the caller gets no result back.
 */
#include <algorithm>
#include <cctype>

#include "internal/config/config.h"
#include "internal/logging/component_filter.h"
#include "internal/modules/agent_control/agent_control.h"
#include "internal/modules/agent_control/modify_log_level_request.h"

namespace belmoric::agent_control {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes above 127 can be as plain char.
std::string Lowered(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

void applyGlobalLevel(const logging::Logger& logger, const std::string& level) {
  const std::string lowered = Lowered(level);
  if (auto updated = logging::UpdateGlobalLevel(lowered); !updated) {
    logger.Error("failed to update global level", "error", updated.error());
    return;
  }
  // Logs the level as the request spelled it: for "DEBUG" the log shows "DEBUG", while "debug" is
  // what was applied and gets stored.
  logger.Info("updated global log level", "level", level);
  if (auto persisted = config::SetOverrideSetting("logging", "level", lowered); !persisted) {
    logging::LogDegradation(
        logger, "global log level override not persisted",
        "configuration service could not store the applied global log level",
        "in-memory level remains active until restart; retry the control request",
        "global log level persistence failure details", persisted.error());
  }
}

void applyComponentLevel(const logging::Logger& logger, const ComponentLogLevelRequest& entry) {
  const std::string lowered = Lowered(entry.level);
  if (auto updated = logging::UpdateComponentLevel(entry.component, lowered); !updated) {
    logger.Error("failed to update component level", "component", entry.component, "error",
                 updated.error());
    return;
  }
  logger.Info("updated component log level", "component", entry.component, "level", entry.level);
  if (auto persisted = config::SetOverrideSetting("logging.components", entry.component, lowered);
      !persisted) {
    logging::LogDegradation(
        logger, "component log level override not persisted",
        "configuration service could not store the applied component log level",
        "in-memory level remains active until restart; retry the control request",
        "component log level persistence failure details", persisted.error(), "target_component",
        entry.component);
  }
}

}  // namespace

void handleModifyLogLevelRequest(const logging::Logger& logger, const std::string& payload) {
  auto request = decodeModifyLogLevelRequest(payload);
  // Decoding is complete before the first level is touched, so an undecodable payload changes
  // nothing.
  if (!request) {
    logger.Error("invalid request payload", "error", request.error());
    return;
  }
  if (!request->global_level.empty()) applyGlobalLevel(logger, request->global_level);
  // When two entries name the same component, the later one is applied and stored last.
  for (const ComponentLogLevelRequest& entry : request->component_log_levels) {
    applyComponentLevel(logger, entry);
  }
}

}  // namespace belmoric::agent_control
