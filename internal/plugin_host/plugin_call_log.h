#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/logging/logger.h"
#include "internal/logging/record_limiter.h"
#include "internal/plugin_host/plugin_registration.h"

namespace belmoric::plugin_host {

// The records of one plugin start's calls. A plugin that does something wrong tends to do it
// again at once, thousands of times when it floods, so what its calls cause goes through one
// limiter: a few records of each kind, then one an interval with the number held back.
//
// The limiter has a lock of its own, taken for the count only; nothing is written under it.
class PluginCallLog {
 public:
  PluginCallLog(logging::Logger logger, logging::RecordLimit limit);

  const logging::Logger& logger() const { return logger_; }

  // Empty when a record of `kind` caused by the plugin is to be held back; otherwise the number
  // held back before it, for logging::SuppressedRecords.
  std::optional<std::uint64_t> Admit(std::string_view kind) { return records_.Admit(kind); }

  // A call refused because the plugin reached `limit` (the setting's name) of `value`: the first
  // refusal writes a WARN, later ones one an interval.
  void LimitReached(std::string_view plugin_name, std::string_view limit, std::uint64_t value);
  // A refused subscription or stream; `what` names the call ("subscription", "receive stream",
  // "rpc stream").
  void AuthenticationRejected(std::string_view what, const grpc::Status& refusal) const;
  // How a stream call ("create stream", ...) records a refusal of its credentials.
  RejectionRecord StreamCallRejection(std::string_view call) const;

 private:
  const logging::Logger logger_;
  logging::RecordLimiter records_;
};

}  // namespace belmoric::plugin_host
