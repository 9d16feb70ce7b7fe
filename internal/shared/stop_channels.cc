/*
 * Keeps one process-wide slot for each stop signal; the function-local statics are built on first
 * use, and the atomic shared_ptr lets one thread register a signal while another fetches it.
 */
#include "internal/shared/stop_channels.h"

#include <atomic>
#include <utility>

namespace belmoric::shared {

namespace {

std::atomic<StopChannel>& DeleteSlot() {
  static std::atomic<StopChannel> slot;
  return slot;
}

std::atomic<StopChannel>& ArchiveSlot() {
  static std::atomic<StopChannel> slot;
  return slot;
}

}  // namespace

void SetDeleteChan(StopChannel channel) {
  DeleteSlot().store(std::move(channel));
}
void SetArchiveChan(StopChannel channel) {
  ArchiveSlot().store(std::move(channel));
}

StopChannel DeleteChan() {
  return DeleteSlot().load();
}
StopChannel ArchiveChan() {
  return ArchiveSlot().load();
}

}  // namespace belmoric::shared
