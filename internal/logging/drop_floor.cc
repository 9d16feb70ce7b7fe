/*
 * Walks a handler chain from the outside in, through interceptors to the component filter.
 * ChainFloor turns the chain into one level, which RefreshDropFloor stores and DropFloor reads,
 * while ChainDropsRecord judges one given record. A handler of another kind ends either walk with
 * the answer that nothing may be dropped.
 */
#include "internal/logging/drop_floor.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "internal/base/mutex.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/logger.h"

namespace belmoric::logging {
namespace {

// No level is below this one, and the floor holds it until the first refresh.
constexpr Level kNoFloor = std::numeric_limits<Level>::min();

std::atomic<Level>& Floor() {
  static std::atomic<Level> floor{kNoFloor};
  return floor;
}

Level FilterFloor(const ComponentFilterHandler& filter) {
  Level floor = filter.GlobalLevel();
  for (const auto& [name, level] : *filter.ComponentLevels())
    floor = std::min(floor, level);
  return floor;
}

Level ChainFloor(const Handler& handler) {
  if (const auto* filter = dynamic_cast<const ComponentFilterHandler*>(&handler)) {
    return FilterFloor(*filter);
  }
  if (const auto* interceptor = dynamic_cast<const LogInterceptor*>(&handler)) {
    if (interceptor->ActsOnDroppedRecords()) return kNoFloor;
    return ChainFloor(*interceptor->wrapped());
  }
  return kNoFloor;
}

}  // namespace

bool ChainDropsRecord(const Handler& chain, const Record& record) {
  if (const auto* filter = dynamic_cast<const ComponentFilterHandler*>(&chain)) {
    // Passes looks only at the filter's own levels, so the handler behind it is asked as well.
    return !filter->Passes(record) || !filter->next()->Enabled(record.level);
  }
  if (const auto* interceptor = dynamic_cast<const LogInterceptor*>(&chain)) {
    return !interceptor->ActsOnDroppedRecords() &&
           ChainDropsRecord(*interceptor->wrapped(), record);
  }
  return false;
}

Level DropFloor() {
  return Floor().load(std::memory_order_relaxed);
}

void RefreshDropFloor() {
  // Serialised, so that a refresh that read an older default cannot store its floor last.
  static base::Mutex refresh_mu;
  base::MutexLock lock(refresh_mu);
  const Logger current = Default();
  Floor().store(ChainFloor(*current.handler()), std::memory_order_relaxed);
}

}  // namespace belmoric::logging
