/*
 * Passes one record to a list of handlers in the order given. Enabled lets a record in as soon as
 * one output wants it, so Handle has to ask each output again. Deriving builds a new MultiHandler
 * from derived outputs and leaves this one unchanged.
 */
#include "internal/logging/multi_handler.h"

#include <fmt/format.h>

#include <utility>

#include "internal/logging/writer.h"

namespace belmoric::logging {
namespace {

void ReportHandlerError(const base::Error& error) {
  // Written directly, not through a logger, which could lead back to the handler that has just
  // failed.
  const std::string line = fmt::format("logger handler error: {}\n", error.Message());
  // Nothing is left to tell about a standard error that cannot be written.
  (void)StderrWriter()->WriteRecord(line, kLevelError, 0);
}

}  // namespace

MultiHandler::MultiHandler(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

bool MultiHandler::Enabled(Level level) const {
  for (const auto& handler : handlers_) {
    if (handler->Enabled(level)) return true;
  }
  // An empty list ends here, disabled at every level.
  return false;
}

base::Result<> MultiHandler::Handle(const Record& record) const {
  for (const auto& handler : handlers_) {
    if (!handler->Enabled(record.level)) continue;
    if (auto result = handler->Handle(record); !result) ReportHandlerError(result.error());
  }
  return {};
}

HandlerPtr MultiHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  // Each output gets its own copy of attrs; moving it would leave the later ones with nothing.
  for (const auto& handler : handlers_)
    derived.push_back(handler->WithAttrs(attrs));
  return std::make_shared<MultiHandler>(std::move(derived));
}

HandlerPtr MultiHandler::WithGroup(std::string_view name) const {
  std::vector<HandlerPtr> derived;
  derived.reserve(handlers_.size());
  for (const auto& handler : handlers_)
    derived.push_back(handler->WithGroup(name));
  return std::make_shared<MultiHandler>(std::move(derived));
}

}  // namespace belmoric::logging
