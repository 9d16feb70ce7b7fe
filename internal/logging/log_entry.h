#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/logging/handler.h"

namespace belmoric::logging {

// One record as the log collector receives it.
struct LogEntry {
  std::int64_t Timestamp = 0;  // whole seconds since the Unix epoch
  std::string Level;           // DEBUG, INFO, WARN, ERROR, or a name with a distance
  std::string Message;
  std::string Source;  // the record's string attribute `plugin`, else empty
  // The other attributes by key, the last of repeated keys winning; absent when there are none.
  std::optional<std::map<std::string, Value>> Context;
};

// The payload of one hand-over: "realtime" for a record sent as it happens, "buffered" for kept
// records sent later.
struct LogBatch {
  std::vector<LogEntry> Logs;
  std::string Source;
};

std::optional<std::map<std::string, Value>> extractContext(const Record& record);
LogEntry MakeLogEntry(const Record& record);

// {"logs":[{"timestamp":..,"level":..,"message":..,"source":..,"context":{..}}],"source":..}.
// Fails where a value has no JSON form (a NaN or infinite float).
base::Result<std::string> EncodeLogBatch(const LogBatch& batch);

}  // namespace belmoric::logging
