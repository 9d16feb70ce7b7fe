#include "internal/logging/logger.h"

#include <atomic>
#include <cstdint>
#include <typeinfo>

#include "internal/logging/drop_floor.h"
#include "internal/logging/short_append.h"

namespace belmoric::logging {
namespace {

// Before any set-up, records are dropped: the agent installs its start-up logger as its first
// step, and the configuration commands do the same.
class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  base::Result<> Handle(const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return shared_from_this(); }
  HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }
};

std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const Logger>> slot(
      std::make_shared<const Logger>(std::make_shared<const DiscardHandler>()));
  return slot;
}

// Moves on after every store to the slot, once the new logger is in it.
std::atomic<std::uint64_t> default_generation{1};

// The default logger as this thread last read it. A read of the slot takes its lock and two
// reference counts; a thread that finds the generation unchanged takes one reference from its own
// copy instead. The copy is weak, so a thread keeps no replaced chain alive between its records.
struct SeenDefault {
  ~SeenDefault() { Gone() = true; }
  // Trivially destructible, so still readable after the thread's copy is gone.
  static bool& Gone() {
    thread_local bool gone = false;
    return gone;
  }

  std::uint64_t generation = 0;
  std::weak_ptr<const Logger> logger;
};

std::shared_ptr<const Logger> LoadDefault() {
  const std::uint64_t generation = default_generation.load(std::memory_order_acquire);
  if (SeenDefault::Gone()) return DefaultSlot().load(std::memory_order_acquire);
  thread_local SeenDefault seen;
  if (seen.generation == generation) {
    if (auto logger = seen.logger.lock()) return logger;
  }
  // Read after the generation: at least as new as the logger that generation stands for.
  auto logger = DefaultSlot().load(std::memory_order_acquire);
  seen.logger = logger;
  seen.generation = generation;
  return logger;
}

}  // namespace

void detail::RecordScratch::Reset() {
  // Beyond these sizes a record's storage is not kept for the thread's next one.
  constexpr std::size_t kKeptAttrs = 64;
  constexpr std::size_t kKeptMessage = 64 * 1024;
  record.attrs.clear();
  if (record.attrs.capacity() > kKeptAttrs) record.attrs.shrink_to_fit();
  record.message.clear();
  if (record.message.capacity() > kKeptMessage) record.message.shrink_to_fit();
}

Logger::Logger(HandlerPtr handler)
    : handler_(std::move(handler)),
      proxy_(handler_ && typeid(*handler_) == typeid(ProxyLogger)
                 ? static_cast<const ProxyLogger*>(handler_.get())
                 : nullptr) {}

bool Logger::RouteFor(Level level, detail::Route& route) const {
  if (!proxy_) {
    route.handler = handler_.get();
    return handler_->Enabled(level);
  }
  // As ProxyLogger::Enabled, with the default logger kept for the record: one read of the slot
  // serves both the level test and the hand-over.
  if (level < DropFloor()) return false;
  route.target = LoadDefault();
  if (!route.target->Enabled(level)) return false;
  route.handler = route.target->handler().get();
  route.proxy = proxy_;
  return true;
}

void Logger::Emit(const detail::Route& route, Level level, const Message& message,
                  Record& record) const {
  // A component logger's attributes join the record as it is built, which spares the copy of
  // the whole record that ProxyLogger::Handle would make. The proxy outlives the call, so the
  // record refers to its strings instead of copying them.
  if (route.proxy) {
    for (const Attr& attr : route.proxy->attrs())
      record.attrs.emplace_back(detail::InPlace{[&] {
        return Attr{ShortString(attr.key), attr.value.View()};
      }});
  }
  record.time = std::chrono::system_clock::now();
  record.level = level;
  // Empty since the scratch's last reset.
  AppendShort(record.message, message.text());
  record.source = message.where();
  (void)route.handler->Handle(record);
}

Logger Default() {
  return *DefaultSlot().load(std::memory_order_acquire);
}

void SetDefault(Logger logger) {
  DefaultSlot().store(std::make_shared<const Logger>(std::move(logger)), std::memory_order_release);
  default_generation.fetch_add(1, std::memory_order_release);
  RefreshDropFloor();
}

bool ProxyLogger::Enabled(Level level) const {
  if (level < DropFloor()) return false;
  // The slot's own logger, without a copy of it: this runs for every record of every component.
  return DefaultSlot().load(std::memory_order_acquire)->Enabled(level);
}

base::Result<> ProxyLogger::Handle(const Record& record) const {
  Record copy = record;
  copy.attrs.insert(copy.attrs.end(), attrs_.begin(), attrs_.end());
  return Default().handler()->Handle(copy);
}

HandlerPtr ProxyLogger::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> combined = attrs_;
  combined.insert(combined.end(), std::make_move_iterator(attrs.begin()),
                  std::make_move_iterator(attrs.end()));
  return std::make_shared<const ProxyLogger>(std::move(combined));
}

HandlerPtr ProxyLogger::WithGroup(std::string_view name) const {
  return WithAttrs({Attr{"group", Value(std::string(name))}});
}

Logger NewModuleLogger(std::string_view component) {
  return NewComponentLogger(component);
}

void LogAgentStarting(const Logger& logger, std::string_view version) {
  logger.Info("agent starting", "version", version);
}

}  // namespace belmoric::logging
