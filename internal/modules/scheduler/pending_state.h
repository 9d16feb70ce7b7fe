#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"

namespace belmoric::scheduler {

// The name of the file in the agent's data directory.
inline constexpr std::string_view kPendingStateFile = "schedule-state-pending.json";

// The newest run-time state that the key-value store has not taken, kept in the agent's data
// directory, replaced whole and flushed, until a state at least as new is stored: a firing's,
// before its command goes out, and one that the store refused or was not sent. What it holds
// outlives a stop while the store is away and a kill: the next run of the agent reads it at start.
// States are told apart by the generation of their build, so that of two stores ending in either
// order the newer decides.
class PendingState {
 public:
  // An empty `path` keeps nothing: the agent has no data directory.
  PendingState(std::string path, logging::Logger logger);

  // The state that an earlier run kept, when the file is the agent's own (anything else is ignored
  // with a warning). It counts as kept until a store succeeds.
  std::optional<std::string> Load() BELMORIC_EXCLUDES(mu_);
  // The store did not take `document`, built as `generation`: it is kept, unless a newer state
  // has been kept or stored.
  void Keep(std::uint64_t generation, const std::string& document) BELMORIC_EXCLUDES(mu_);
  // The store took a state built as `generation`: a kept state no newer is removed.
  void Stored(std::uint64_t generation) BELMORIC_EXCLUDES(mu_);

 private:
  const std::string path_;
  const logging::Logger logger_;

  // Held across the file's writes, so that they land in the order of the decisions.
  base::Mutex mu_;
  // The generation of the state in the file, if one is there (0: one of an earlier run).
  std::optional<std::uint64_t> kept_ BELMORIC_GUARDED_BY(mu_);
  std::uint64_t stored_ BELMORIC_GUARDED_BY(mu_) = 0;
};

}  // namespace belmoric::scheduler
