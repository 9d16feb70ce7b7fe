#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/logging/handler.h"

namespace belmoric::plugin_host {

// How the receiving side of a plugin's RPC stream ended: the plugin closed its side (end of
// stream), the call was cancelled, or the reading failed with a status. `cause` is what ended it
// on the agent's side, when that was an error of the agent's own (the call's cancellation).
struct RecvEnd {
  bool eof = false;
  grpc::Status status;
  std::optional<base::Error> cause;

  static RecvEnd EndOfStream() { return RecvEnd{true, grpc::Status::OK, std::nullopt}; }
  static RecvEnd Cancelled();
  static RecvEnd Failed(grpc::Status status, std::optional<base::Error> cause = std::nullopt) {
    return RecvEnd{false, std::move(status), std::move(cause)};
  }

  std::string Text() const;
  // The plugin ended the stream itself: end of stream, or a cancellation.
  bool ClosedByPlugin() const;
  // As ClosedByPlugin, also counting a transport that went away.
  bool Graceful() const;
};

struct OversizedMessage {
  std::int64_t observed_bytes = 0;
  std::int64_t limit_bytes = 0;
  bool found = false;
};

// A RESOURCE_EXHAUSTED "larger than max" status, with the two sizes when its text carries them
// as "larger than max (<observed> vs. <limit>)".
OversizedMessage oversizedPluginMessageSizes(const grpc::Status& status);

// A missing configuration key is an expected answer to a plugin's request, not a degradation.
logging::Level busRequestFailureLogLevel(const base::Error& error);

}  // namespace belmoric::plugin_host
