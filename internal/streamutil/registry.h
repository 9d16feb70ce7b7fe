#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/streamutil/wrapper.h"

namespace belmoric::streamutil {

// The process-wide table of open stream handles, keyed by stream id and participant id. It does
// not keep a handle alive: a handle dropped by its owner closes, and its entry goes with it.

// Replaces (with a warning) an entry for the same stream and participant; the earlier handle is
// neither closed nor told.
base::Result<> RegisterStreamHandle(const std::string& stream_id, const std::string& participant_id,
                                    const StreamHandle& handle);
// Removes the entry of this stream and participant, whichever handle it holds.
void UnregisterStreamHandle(const std::string& stream_id, const std::string& participant_id);
// The handle registered for this stream and participant, if it is still open.
StreamHandle FindStreamHandle(const std::string& stream_id, const std::string& participant_id);

}  // namespace belmoric::streamutil
