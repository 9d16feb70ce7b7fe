#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/core/plugin_stream_handle.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::rpc {

// One registered plugin RPC stream and its one-slot send lane. Its id comes from a process-wide
// counter: the first stream of the process is 1, so an id names one stream for the process's life.
//
// The lane's one slot is the stream's sender task: it runs one transport send at a time, taking
// the callers' calls in arrival order. A caller waits at most `wedge_timeout` for the sender to
// take its call and at most `wedge_timeout` for the send itself. Because the send runs on the
// sender, a caller can give up on a send that does not return without abandoning it; such a send
// wedges the stream for good. The sender
// holds shared ownership of the transport stream and of the lane, never of this object, so
// nothing it touches goes away while a send is blocked, and this object's destructor never waits
// for it. The sender ends once this object is gone (after sending what was already queued) or
// when `closing` closes; it belongs to `senders`, whose owner joins it before `closing` goes.
class PluginStreamState final : public core::PluginStreamHandle {
 public:
  PluginStreamState(std::shared_ptr<core::PluginRpcStream> stream,
                    std::chrono::nanoseconds wedge_timeout, base::TaskGroup& senders,
                    const base::Signal& closing);
  ~PluginStreamState() override;
  PluginStreamState(const PluginStreamState&) = delete;
  PluginStreamState& operator=(const PluginStreamState&) = delete;

  base::Result<> Send(::plugin::v1::RpcCall call) override;
  std::uint64_t StreamID() const override { return id_; }
  const base::Signal& Wedged() const override { return wedged_; }

 private:
  struct Lane;

  void MarkWedged() { wedged_.Close(); }

  const std::uint64_t id_;
  const std::chrono::nanoseconds wedge_timeout_;
  base::Signal wedged_;
  std::shared_ptr<Lane> lane_;
};

}  // namespace belmoric::rpc
