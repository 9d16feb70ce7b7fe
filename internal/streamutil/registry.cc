/*
 * Keeps the table as a map from the joined ids to a weak handle reference plus a strong one to the
 * handle's state. Registering and unregistering take the lock exclusively, while lookups share it
 * and can run side by side. A lookup hands out a strong reference just while an owner still
 * exists; once the last one has let go it returns null, even if closing has not yet erased the
 * entry.
 */
#include "internal/streamutil/registry.h"

#include <map>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/streamutil/wrapper_state.h"

namespace belmoric::streamutil {
namespace {

struct Entry {
  std::weak_ptr<WrappedStreamSocket> handle;
  // The handle's shared state, for its records: the handle itself may be closing.
  std::shared_ptr<const WrappedStreamSocket::State> state;
};

struct Registry {
  base::SharedMutex mu;
  std::map<std::string, Entry> entries BELMORIC_GUARDED_BY(mu);
};

Registry& TheRegistry() {
  // Allocated once and not deleted, so that a handle closing during static destruction can still
  // lock the table and erase its entry.
  static Registry* registry = new Registry();
  return *registry;
}

std::string makeRegistryKey(const std::string& stream_id, const std::string& participant_id) {
  return stream_id + ":" + participant_id;
}

}  // namespace

// Friend access to a handle's state lives here, beside the only table that keeps it.
struct RegistryAccess {
  static std::shared_ptr<const WrappedStreamSocket::State> StateOf(const WrappedStreamSocket& h) {
    return h.state_;
  }
};

base::Result<> RegisterStreamHandle(const std::string& stream_id, const std::string& participant_id,
                                    const StreamHandle& handle) {
  if (stream_id.empty() || participant_id.empty() || !handle) {
    return base::Fail(
        base::Error("cannot register handle with empty stream ID, participant ID, or nil handle"));
  }
  const std::string key = makeRegistryKey(stream_id, participant_id);
  auto state = RegistryAccess::StateOf(*handle);
  Registry& registry = TheRegistry();
  base::WriterLock lock(registry.mu);
  // An existing entry is left untouched by try_emplace and merely reported, which lets the warning
  // go out before the assignment below overwrites it.
  auto [it, inserted] = registry.entries.try_emplace(key);
  if (!inserted) {
    state->logger().Warn("stream handle registry entry replaced", "reason",
                         "a handle already exists for the stream participant", "action",
                         "inspect duplicate stream setup if the existing handle remains active");
  }
  it->second = Entry{handle, state};
  state->debug("registered stream handle", "registry_key", key);
  return {};
}

void UnregisterStreamHandle(const std::string& stream_id, const std::string& participant_id) {
  if (stream_id.empty() || participant_id.empty()) return;
  const std::string key = makeRegistryKey(stream_id, participant_id);
  Registry& registry = TheRegistry();
  base::WriterLock lock(registry.mu);
  auto it = registry.entries.find(key);
  if (it == registry.entries.end()) return;
  // Recorded before the erase, which may drop the table's reference to the state. The weak handle
  // would not do here, as it is already expired when the handle's destructor does the closing.
  it->second.state->debug("unregistered stream handle", "registry_key", key);
  registry.entries.erase(it);
}

StreamHandle FindStreamHandle(const std::string& stream_id, const std::string& participant_id) {
  Registry& registry = TheRegistry();
  base::ReaderLock lock(registry.mu);
  auto it = registry.entries.find(makeRegistryKey(stream_id, participant_id));
  return it == registry.entries.end() ? nullptr : it->second.handle.lock();
}

}  // namespace belmoric::streamutil
