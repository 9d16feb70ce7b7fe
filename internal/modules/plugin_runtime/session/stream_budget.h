#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace belmoric::plugin_runtime {

// Each stream a plugin opens on its session is served over a socket pair: one end with the bridge,
// the other with the gRPC server.
inline constexpr std::size_t kDescriptorsPerStream = 2;
// What a running plugin's session holds besides its streams, measured on an idle plugin: the three
// pipes of its standard input, output and error, and six epoll, eventfd and timer descriptors of
// its session's transport. Counted with the streams of all plugins, so that plugins by the dozen
// do not eat into the reserve kept below the open file limit.
inline constexpr std::size_t kSessionDescriptors = 9;
// What one plugin's streams may hold unless the settings say otherwise: 256 streams.
inline constexpr std::size_t kDefaultPluginStreamDescriptors = 256 * kDescriptorsPerStream;

// The descriptors that the served streams of all plugins hold together, counted by their sessions
// as streams come and go.
class DescriptorCount {
 public:
  // Takes `count` when what is held stays within `bound` with it; false, taking nothing, else.
  bool TryTake(std::size_t count, std::size_t bound) {
    std::size_t held = held_.load();
    do {
      if (held + count > bound) return false;
    } while (!held_.compare_exchange_weak(held, held + count));
    return true;
  }
  // Takes `count` whatever is held.
  void Take(std::size_t count) { held_.fetch_add(count); }
  void Give(std::size_t count) { held_.fetch_sub(count); }
  std::size_t Held() const { return held_.load(); }

 private:
  std::atomic<std::size_t> held_{0};
};

// Why a stream was refused.
enum class StreamRefusal {
  // The plugin's streams hold as many descriptors as one plugin's may.
  kPluginLimit,
  // The streams of all plugins hold as many as they may together: what is left of the open file
  // limit is kept for the agent's own files and the starts of further plugins.
  kSharedLimit,
};

// How a plugin's session admits the streams the plugin opens.
struct StreamBudget {
  // The descriptors this plugin's served streams may hold; its first stream is served even when
  // this is less than one stream costs.
  std::size_t plugin_descriptors = kDefaultPluginStreamDescriptors;
  // What the streams of every plugin hold, shared by their sessions, and how much they may hold
  // together; none: no bound but the plugin's own. A plugin's first stream (its gRPC connection)
  // is served even beyond `shared_descriptors`, so that a plugin can always start: the reserve
  // left below the open file limit covers those.
  std::shared_ptr<DescriptorCount> shared{};
  std::size_t shared_descriptors = 0;
  // Hears of each stream refused; runs on the serving task.
  std::function<void(StreamRefusal)> refused{};
  // Hears of each served stream's end once its descriptors are given back; runs on the thread of
  // the stream's bridge.
  std::function<void()> released{};
};

}  // namespace belmoric::plugin_runtime
