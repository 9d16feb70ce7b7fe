#pragma once

#include <chrono>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "internal/logging/handler.h"
#include "internal/logging/thread_scratch.h"

namespace belmoric::logging {

// The message of a logging call; converting to it records where the call was made.
class Message {
 public:
  template <class T>
  requires std::is_convertible_v<const T&, std::string_view> Message(
      const T& text, std::source_location where = std::source_location::current())
      : text_(text), where_(where) {}

  std::string_view text() const { return text_; }
  const std::source_location& where() const { return where_; }

 private:
  std::string_view text_;
  std::source_location where_;
};

class Logger;
class ProxyLogger;

namespace detail {

// The record a logging call fills: the thread's own, reused from call to call.
struct RecordScratch {
  void Reset();
  Record record;
};

// Where one record of a logger goes: the logger's handler or, for a component logger, the
// handler of the default logger found when the call began, held until the call ends.
struct Route {
  const Handler* handler = nullptr;
  const ProxyLogger* proxy = nullptr;
  std::shared_ptr<const Logger> target;
};

}  // namespace detail

// The front end of the logging chain: builds records and hands them to its handler. Cheap to
// copy; safe to use from any thread.
//
// Arguments after the message are attributes or alternating key and value:
//   logger.Info("plugin started", "plugin_id", id, "attempt", 2);
class Logger {
 public:
  explicit Logger(HandlerPtr handler);

  template <class... Args>
  void Log(Level level, Message message, Args&&... args) const {
    detail::Route route;
    if (!RouteFor(level, route)) return;
    ThreadScratch<detail::RecordScratch> scratch;
    detail::AppendArgs</*kBorrow=*/true>(scratch->record.attrs,
                                         detail::LiteralAsView(std::forward<Args>(args))...);
    Emit(route, level, message, scratch->record);
  }
  template <class... Args>
  void Trace(Message message, Args&&... args) const {
    Log(kLevelTrace, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(Message message, Args&&... args) const {
    Log(kLevelDebug, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(Message message, Args&&... args) const {
    Log(kLevelInfo, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(Message message, Args&&... args) const {
    Log(kLevelWarn, message, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(Message message, Args&&... args) const {
    Log(kLevelError, message, std::forward<Args>(args)...);
  }

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  // A logger whose records all carry these attributes.
  template <class... Args>
  Logger With(Args&&... args) const {
    return Logger(handler_->WithAttrs(MakeAttrs(std::forward<Args>(args)...)));
  }
  Logger WithGroup(std::string_view name) const { return Logger(handler_->WithGroup(name)); }

  const HandlerPtr& handler() const { return handler_; }

 private:
  // Whether a record at `level` is wanted, and if so where it goes.
  bool RouteFor(Level level, detail::Route& route) const;
  // Stamps and hands over one record that holds the call's attributes; a handler's failure is
  // dropped here, as the front end of a logging facility does.
  void Emit(const detail::Route& route, Level level, const Message& message, Record& record) const;

  HandlerPtr handler_;
  // The handler when it is a component logger, whose records go to the default logger.
  const ProxyLogger* proxy_;
};

// The process default logger, read atomically at every use and replaceable at any time.
Logger Default();
void SetDefault(Logger logger);

// A handler that adds fixed attributes to each record (after the record's own) and passes it to
// whatever the process default logger is at that moment.
class ProxyLogger final : public Handler {
 public:
  explicit ProxyLogger(std::vector<Attr> attrs) : attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  // Opens no group: records get one attribute `group` with the name instead.
  HandlerPtr WithGroup(std::string_view name) const override;

  const std::vector<Attr>& attrs() const { return attrs_; }

 private:
  const std::vector<Attr> attrs_;
};

template <class... Args>
std::shared_ptr<const ProxyLogger> NewProxyLogger(Args&&... args) {
  return std::make_shared<const ProxyLogger>(MakeAttrs(std::forward<Args>(args)...));
}

// A package's own logger: its records carry `component` = name, then any further attributes.
Logger NewModuleLogger(std::string_view component);
template <class... Args>
Logger NewComponentLogger(std::string_view component, Args&&... args) {
  return Logger(NewProxyLogger("component", std::string(component), std::forward<Args>(args)...));
}

// The operator-facing convention for a degraded operation: a WARN record with `reason` and
// `action` (and the further arguments), then a DEBUG record with the detail message, the further
// arguments and `error`.
template <class... Args>
void LogDegradation(const Logger& logger, Message message, std::string_view reason,
                    std::string_view action, Message detail,
                    const std::optional<base::Error>& error, const Args&... args) {
  logger.Warn(message, "reason", reason, "action", action, args...);
  logger.Debug(detail, args..., "error", error);
}

// As LogDegradation, with the first record at ERROR.
template <class... Args>
void LogFailure(const Logger& logger, Message message, std::string_view reason,
                std::string_view action, Message detail, const std::optional<base::Error>& error,
                const Args&... args) {
  logger.Error(message, "reason", reason, "action", action, args...);
  logger.Debug(detail, args..., "error", error);
}

void LogAgentStarting(const Logger& logger, std::string_view version);

}  // namespace belmoric::logging
