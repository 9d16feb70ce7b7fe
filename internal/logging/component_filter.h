#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/logging/config.h"
#include "internal/logging/handler.h"

namespace belmoric::logging {

// Component names and patterns ("agent-core:plugin-runtime", "agent-core:*", "*") to levels.
// Looked up by string_view so that a record's component needs no copy.
struct ComponentNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
using ComponentLevelTable =
    std::unordered_map<std::string, Level, ComponentNameHash, std::equal_to<>>;

// The one level gate of the configured chain: judges each record by the level that applies to its
// component and passes it on only when its level reaches that level.
//
// Both levels are read without a lock on every record: the global level is an atomic integer and
// the component table an immutable map behind an atomic pointer, replaced whole on every change.
class ComponentFilterHandler final : public Handler {
 public:
  ComponentFilterHandler(HandlerPtr next, Level global_level,
                         std::shared_ptr<const ComponentLevelTable> table, std::string component);

  bool Enabled(Level level) const override;
  base::Result<> Handle(const Record& record) const override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override;
  HandlerPtr WithGroup(std::string_view name) const override;

  // Whether the record's level reaches the level of its component, so that Handle passes it on.
  bool Passes(const Record& record) const;
  const HandlerPtr& next() const { return next_; }

  void UpdateGlobalLevel(Level level);
  // Adds or replaces one entry; concurrent changes are serialised so that none is lost.
  void UpdateComponentLevel(std::string name_or_pattern, Level level);

  Level GlobalLevel() const { return global_level_.load(std::memory_order_acquire); }
  std::shared_ptr<const ComponentLevelTable> ComponentLevels() const {
    return component_levels_.load(std::memory_order_acquire);
  }
  // The level that applies to a component: its own entry, then for it and each ancestor the
  // ":*" pattern before the exact name, then "*", then the global level.
  Level getEffectiveLevel(std::string_view component) const;

 private:
  static std::optional<Level> lookupHierarchicalComponentLevel(const ComponentLevelTable& table,
                                                               std::string_view component);

  std::shared_ptr<ComponentFilterHandler> Derive(HandlerPtr next, std::string component) const;

  const HandlerPtr next_;
  std::atomic<Level> global_level_;
  std::atomic<std::shared_ptr<const ComponentLevelTable>> component_levels_;
  // Entries are added, never removed: while there are none, a record is judged by the global
  // level without reading the table.
  std::atomic<bool> has_component_levels_;
  base::Mutex update_mu_;  // one table change at a time, so that none is lost
  const std::string component_;
};

// The filter of a chain built from the settings: global level from `Level` (INFO when it does not
// parse), component entries whose level parses; nothing is reported about the others.
std::shared_ptr<ComponentFilterHandler> NewComponentFilterHandler(HandlerPtr next,
                                                                  const Config& config);

// The component a record is judged by: its first string attribute keyed "component" or "module".
// `fallback` applies when there is none; an empty result means "agent-core".
std::string_view extractComponent(const Record& record, std::string_view fallback = {});

// The process-wide registry of the running chain's filter, through which levels change at run
// time.
inline const base::Error ErrFilterNotInitialized("filter handler not initialized");

void SetGlobalFilterHandler(std::shared_ptr<ComponentFilterHandler> handler);
base::Result<> UpdateGlobalLevel(std::string_view level_name);
base::Result<> UpdateComponentLevel(std::string_view name_or_pattern, std::string_view level_name);
bool IsAnyComponentAtTraceLevel();

}  // namespace belmoric::logging
