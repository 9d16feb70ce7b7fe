#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "internal/logging/record_limiter.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "internal/plugin_host/random_string.h"
#include "internal/plugin_host/stream_bridge.h"

namespace belmoric::plugin_host {

// What one plugin instance may hold at once. A call beyond a limit is refused with
// RESOURCE_EXHAUSTED and costs nobody but the plugin. A plugin holds at most one Receive stream
// and one RPC stream in any case (a newer RPC stream replaces the older).
struct PluginLimits {
  // Subscriptions, each a subscriber queue of the bus that fills while the plugin does not read.
  std::size_t max_subscriptions = 128;
  // Request/reply handlers, each a served exchange of the bus while the plugin runs.
  std::size_t max_rpc_handlers = 128;
  // StreamBridge calls, each served by tasks of its own while it is open.
  std::size_t max_stream_bridges = 3;
  // Threads serving the plugin's unary calls; gRPC refuses a call that finds them all busy.
  std::size_t max_request_threads = kDefaultRequestThreads;
  // Calls the transport holds open at once; the plugin's library holds back the ones beyond.
  std::size_t max_open_calls = kDefaultOpenCalls;
};

// Waits and sizes that production leaves at their defaults and tests shorten.
struct PluginGRPCServerOptions {
  // Bound on handing one message to the Receive stream before it counts as wedged. The forwarder
  // waits this plus two seconds for room in the stream's queue.
  std::chrono::nanoseconds receive_send_timeout = std::chrono::seconds(10);
  // Time-out of each bus request a plugin makes over its RPC stream.
  std::chrono::nanoseconds plugin_request_timeout = std::chrono::seconds(5);
  // Plugin requests of one RPC stream served at once, and how many more may wait for a worker;
  // a request beyond both is answered at once with an error.
  std::size_t plugin_request_workers = 8;
  std::size_t plugin_request_queue = 64;
  // How long an ended stream may stay open because the plugin does not read what is still being
  // written; then the call is cancelled.
  std::chrono::nanoseconds stream_reset_grace = std::chrono::seconds(1);
  // The same for the Receive stream. A plugin whose stream is reset because it stopped reading
  // gets the status only once it reads the rest of the message under way; a call cancelled
  // before that shows it a broken message instead, not that its subscriptions are gone. Long
  // enough for a plugin that stalls for a while and then reads again.
  std::chrono::nanoseconds receive_reset_grace = std::chrono::seconds(30);
  // How long a plugin's ready report waits for the RPC stream it opened before to be admitted;
  // then the ready event is published all the same.
  std::chrono::nanoseconds ready_stream_wait = std::chrono::seconds(5);
  // Replaces the heartbeat period of a positive heartbeat interval.
  std::optional<std::chrono::nanoseconds> heartbeat_period;
  RandomSource random_source = SystemRandomBytes;
  StreamBridgeOptions stream_bridge;
  PluginLimits limits;
  // How many records of one kind the plugin's calls may cause (a failed request's WARN, a
  // refused handler registration's) before they are held back, and how often one gets through
  // after that.
  logging::RecordLimit plugin_records;
};

}  // namespace belmoric::plugin_host
