/*
 * Decides which log records go on to the next handler by comparing each record's level with the
 * one set for its component. Handle asks Passes, which takes the component from the record or the
 * one bound by WithAttrs, and looks it up from the most specific table entry to the most general.
 * WithAttrs and WithGroup wrap the derived next handler in a new filter that starts with the
 * levels of that moment. The free functions at the end change the registered filter's levels by
 * name, and each such change ends by refreshing the drop floor.
 */
#include "internal/logging/component_filter.h"

#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/drop_floor.h"
#include "internal/logging/level.h"

namespace belmoric::logging {
namespace {

constexpr std::string_view kRootComponent = "agent-core";
// Compared as views, which test the length first: a std::string compared with a literal runs
// the bytes for every key of every record.
constexpr std::string_view kComponentKey = "component";
constexpr std::string_view kModuleKey = "module";

// Builds "<name>:*" without touching the heap for names of ordinary length.
class PatternKey {
 public:
  // Names of up to 126 bytes fit inline with the two added ones (126 + 2 = 128). The view points
  // into this object, so the next call overwrites what it shows.
  std::string_view Of(std::string_view name) {
    if (name.size() + 2 <= sizeof(inline_)) {
      name.copy(inline_, name.size());
      inline_[name.size()] = ':';
      inline_[name.size() + 1] = '*';
      return {inline_, name.size() + 2};
    }
    heap_.assign(name);
    heap_.append(":*");
    return heap_;
  }

 private:
  char inline_[128];
  std::string heap_;
};

base::SharedMutex registry_mu;
std::shared_ptr<ComponentFilterHandler>& RegisteredFilter() BELMORIC_REQUIRES_SHARED(registry_mu) {
  static std::shared_ptr<ComponentFilterHandler> filter;
  return filter;
}

}  // namespace

// The table must not be null, as it is read here. It is copied into the atomic pointer rather than
// moved, because the next initializer still needs it.
ComponentFilterHandler::ComponentFilterHandler(HandlerPtr next, Level global_level,
                                               std::shared_ptr<const ComponentLevelTable> table,
                                               std::string component)
    : next_(std::move(next)),
      global_level_(global_level),
      component_levels_(table),
      has_component_levels_(!table->empty()),
      component_(std::move(component)) {}

Level ComponentFilterHandler::getEffectiveLevel(std::string_view component) const {
  const Level global = GlobalLevel();
  if (component.empty() || !has_component_levels_.load(std::memory_order_acquire)) return global;
  const auto table = ComponentLevels();
  if (table->empty()) return global;
  return lookupHierarchicalComponentLevel(*table, component).value_or(global);
}

std::optional<Level> ComponentFilterHandler::lookupHierarchicalComponentLevel(
    const ComponentLevelTable& table, std::string_view component) {
  // The exact name is tried before the loop so that it wins over its own pattern. For "a:b:c" the
  // keys tried are "a:b:c", "a:b:c:*", "a:b:c" again, "a:b:*", "a:b", "a:*", "a" and last "*".
  if (auto it = table.find(component); it != table.end()) return it->second;
  PatternKey pattern;
  std::string_view prefix = component;
  for (;;) {
    if (auto it = table.find(pattern.Of(prefix)); it != table.end()) return it->second;
    if (auto it = table.find(prefix); it != table.end()) return it->second;
    const auto cut = prefix.rfind(':');
    if (cut == std::string_view::npos) break;
    prefix = prefix.substr(0, cut);
  }
  if (auto it = table.find(std::string_view("*")); it != table.end()) return it->second;
  return std::nullopt;
}

bool ComponentFilterHandler::Enabled(Level level) const {
  // With no bound component, a record may still name one with a lower level, so the answer is left
  // to the next handler and Handle judges the record later.
  if (!component_.empty()) return level >= getEffectiveLevel(component_);
  return next_->Enabled(level);
}

bool ComponentFilterHandler::Passes(const Record& record) const {
  // Without component entries the component does not matter, and finding it means reading
  // every key of the record.
  const Level level = has_component_levels_.load(std::memory_order_acquire)
                          ? getEffectiveLevel(extractComponent(record, component_))
                          : GlobalLevel();
  return record.level >= level;
}

base::Result<> ComponentFilterHandler::Handle(const Record& record) const {
  if (!Passes(record)) return {};
  return next_->Handle(record);
}

std::shared_ptr<ComponentFilterHandler> ComponentFilterHandler::Derive(
    HandlerPtr next, std::string component) const {
  // The new filter shares the current table but has its own pointer and global level, so later
  // updates to this filter do not reach it.
  return std::make_shared<ComponentFilterHandler>(std::move(next), GlobalLevel(), ComponentLevels(),
                                                  std::move(component));
}

HandlerPtr ComponentFilterHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::string component = component_;
  // The last string "component" wins here, while extractComponent stops at the first, and "module"
  // is not looked at. The loop has to run before attrs is moved away.
  for (const Attr& attr : attrs) {
    if (attr.key != kComponentKey) continue;
    if (const auto name = attr.value.AsString()) component = *name;
  }
  return Derive(next_->WithAttrs(std::move(attrs)), std::move(component));
}

HandlerPtr ComponentFilterHandler::WithGroup(std::string_view name) const {
  return Derive(next_->WithGroup(name), component_);
}

void ComponentFilterHandler::UpdateGlobalLevel(Level level) {
  global_level_.store(level, std::memory_order_release);
  // Comes after the store, since the refresh may read this filter's level back.
  RefreshDropFloor();
}

void ComponentFilterHandler::UpdateComponentLevel(std::string name_or_pattern, Level level) {
  base::MutexLock lock(update_mu_);
  auto table = std::make_shared<ComponentLevelTable>(*ComponentLevels());
  (*table)[std::move(name_or_pattern)] = level;
  // The table goes out before the flag, so a reader that sees the flag set also loads a table with
  // an entry in it.
  component_levels_.store(std::move(table), std::memory_order_release);
  has_component_levels_.store(true, std::memory_order_release);
  RefreshDropFloor();
}

std::shared_ptr<ComponentFilterHandler> NewComponentFilterHandler(HandlerPtr next,
                                                                  const Config& config) {
  auto table = std::make_shared<ComponentLevelTable>();
  for (const auto& [name, level_name] : config.Components) {
    if (auto level = parseLevel(level_name)) table->emplace(name, *level);
  }
  return std::make_shared<ComponentFilterHandler>(std::move(next),
                                                  parseLevel(config.Level).value_or(kLevelInfo),
                                                  std::move(table), std::string());
}

// The result can be a view of the fallback, which therefore has to outlive it.
std::string_view extractComponent(const Record& record, std::string_view fallback) {
  for (const Attr& attr : record.attrs) {
    if (attr.key != kComponentKey && attr.key != kModuleKey) continue;
    const auto name = attr.value.AsString();
    if (!name) continue;
    // An empty name ends the search: "component" = "" followed by "module" = "x" gives
    // "agent-core", not "x" or the fallback.
    return name->empty() ? kRootComponent : *name;
  }
  return fallback.empty() ? kRootComponent : fallback;
}

void SetGlobalFilterHandler(std::shared_ptr<ComponentFilterHandler> handler) {
  base::WriterLock lock(registry_mu);
  RegisteredFilter() = std::move(handler);
}

base::Result<> UpdateGlobalLevel(std::string_view level_name) {
  // A shared lock is enough to change levels, as the registry slot itself is only read. It also
  // holds off a replacement of the filter until the update is done.
  base::ReaderLock lock(registry_mu);
  const auto& filter = RegisteredFilter();
  if (!filter) return base::Fail(ErrFilterNotInitialized);
  auto level = parseLevel(level_name);
  if (!level) return base::Fail(level.error());
  filter->UpdateGlobalLevel(*level);
  return {};
}

base::Result<> UpdateComponentLevel(std::string_view name_or_pattern, std::string_view level_name) {
  base::ReaderLock lock(registry_mu);
  const auto& filter = RegisteredFilter();
  // Checked before the level name, so with no filter registered even a bad name gives this error.
  if (!filter) return base::Fail(ErrFilterNotInitialized);
  auto level = parseLevel(level_name);
  if (!level) return base::Fail(level.error());
  filter->UpdateComponentLevel(std::string(name_or_pattern), *level);
  return {};
}

bool IsAnyComponentAtTraceLevel() {
  base::ReaderLock lock(registry_mu);
  const auto& filter = RegisteredFilter();
  if (!filter) return false;
  if (filter->GlobalLevel() == kLevelTrace) return true;
  // Held for the loop: a temporary in the range expression would release the table at once,
  // leaving the loop on a map that a concurrent update may free.
  const auto table = filter->ComponentLevels();
  for (const auto& [name, level] : *table) {
    if (level == kLevelTrace) return true;
  }
  return false;
}

}  // namespace belmoric::logging
