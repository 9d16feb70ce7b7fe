#include "internal/plugin_host/stream_call_write_lane.h"

namespace belmoric::plugin_host {

grpc::WriteOptions QueuedWriteOptions(std::size_t queued, std::size_t front_size) {
  // Only small messages gain from waiting for company: a large one fills a transport write by
  // itself, and holding it back only delays the reader.
  constexpr std::size_t kCoalescedBelow = 16 * 1024;
  grpc::WriteOptions options;
  if (queued > 1 && front_size < kCoalescedBelow) options.set_buffer_hint();
  return options;
}

}  // namespace belmoric::plugin_host
