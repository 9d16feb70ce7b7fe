#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/stream_call.h"
#include "internal/streamutil/wrapper.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The waits of a stream bridge. Production keeps the defaults; tests shorten them.
struct StreamBridgeOptions {
  // How long a closing bridge waits for its handle-to-plugin task once the handle is closed.
  std::chrono::nanoseconds handle_drain_timeout = std::chrono::seconds(5);
  // How long a bridge whose stream ended underneath it goes on forwarding what the plugin sent
  // up to its half-close, and what the peer sent before the end, before it closes the handle.
  // Shorter than the handle's drain after deletion, so that the peer can still take it all.
  std::chrono::nanoseconds tail_timeout = std::chrono::seconds(3);
  // The stream handle's own waits: pings, the deletion subscription, its drain after deletion.
  streamutil::HandleOptions handle;
};

using BridgeCall = StreamCall<::plugin::v1::StreamData, ::plugin::v1::StreamData>;

// One StreamBridge call after the plugin has been authenticated and named its stream: joins the
// stream as the plugin, then carries StreamData between the plugin and the stream's pair socket,
// one task per direction, until both directions are half-closed or something ends the call. Plain
// data mostly goes on from the thread that received it: the plugin's from the gRPC thread that
// read it, the peer's from the thread that sent it.
//
// The session is shared by the call's main task, its two forwarding tasks and the callbacks of
// its pending receive and write, each of which may outlive the others (the task reading from the
// plugin may stay in its read until the call has finished); it holds everything they touch, the
// bus included, and never the service object.
//
// Two locks, never held together: mu_ guards what the forwarding tasks report to the main loop
// and the tail's watch of the plugin's side; pump_mu_ guards the send pump's hand-over between
// the threads that complete its receives. Nothing waits under either but on its own condition.
class StreamBridgeSession : public std::enable_shared_from_this<StreamBridgeSession> {
 public:
  struct Identity {
    std::string plugin_id;
    std::string plugin_name;
    std::string stream_id;
  };

  // `server_ctx` ends when the service object stops; `call_ctx` when the plugin's call is
  // cancelled or its deadline passes. `logger` is the service object's.
  StreamBridgeSession(Identity identity, std::shared_ptr<BridgeCall> call,
                      std::shared_ptr<core::MessageBus> bus, logging::Logger logger,
                      base::Context server_ctx, base::Context call_ctx,
                      StreamBridgeOptions options);

  // The whole call: establishes the handle, forwards on two tasks started on `tasks`, tears
  // down and finishes the call with its answer.
  void Run(base::TaskGroup& tasks);

 private:
  // What ended the main loop.
  struct LoopEnd {
    enum class Kind { kClean, kFailed, kServerStopping } kind = Kind::kClean;
    std::optional<base::Error> error;
    // The loop ended on a forwarding task's clean end before both directions half-closed: the
    // stream ended underneath the bridge, and its tail may still be on the way.
    bool tail_pending = false;
  };

  LoopEnd mainLoop();
  void forwardTail();
  grpc::Status closeDown(const LoopEnd& end);
  void exitCleanup();

  // Plugin to handle.
  void receiveTask();
  // A plain data message forwarded on the gRPC thread that read it, when the handle takes it at
  // once; false leaves the message to the receive task.
  bool forwardAtOnce(::plugin::v1::StreamData& message);
  bool writeFrame(std::string frame);
  // The plugin's end to the peer, and the local side marked half-closed.
  bool forwardHalfClose();
  // Handle to plugin: the send pump carries plain data without a thread, from the completion of
  // one receive to the next; the send task takes over from the first message that needs more (an
  // end, an error, a wait for the stream's drain) and carries the rest of the stream.
  struct PumpStop {
    base::Result<bus::socket::Message> received;
    // The pump's write was refused: the call is finishing or a write failed.
    bool write_refused = false;
  };
  void sendTask();
  // Arms the handle's next receive; a receive completed while a thread is in here is followed up
  // by that thread, so that a run of queued messages does not nest.
  void pumpSend();
  void onPeerMessage(base::Result<bus::socket::Message> received);
  // Hands a plain data frame to the plugin's write queue; false leaves it to the send task.
  bool pumpToPlugin(base::Result<bus::socket::Message>& received, bool& write_refused);
  void stopPump(PumpStop stop);
  PumpStop awaitPumpStop();
  bool sendToPlugin(::plugin::v1::StreamData data);
  bool refusedSendToPlugin();
  // Waits for the writes on their way to the plugin; false (reported) when one failed.
  bool awaitWrite();
  bool failedSendToPlugin(const base::Error& failure);

  void sendStreamDeleteRequest(std::string_view reason);
  void waitForBridgeHandleDrain();
  // The error the call's context ended with: its deadline when that has passed.
  base::Error callEndReason() const;

  // Reports of the forwarding tasks to the main loop.
  void putResult(std::optional<base::Error> error);
  // The plugin's side (local) or the peer's has half-closed.
  enum class HalfClose { kLocal, kPeer };
  void feedHalfClosed(HalfClose side);
  // Marks the receive task as forwarding one message or the plugin's end; false once the bridge no
  // longer accepts messages from the plugin.
  bool beginForwarding();
  void endForwarding();

  const Identity id_;
  const std::shared_ptr<BridgeCall> call_;
  const std::shared_ptr<core::MessageBus> bus_;
  // The service object's logger, and the bridge's own with the plugin and the stream named.
  const logging::Logger operator_logger_;
  const logging::Logger logger_;
  const base::Context server_ctx_;
  const base::Context call_ctx_;
  const StreamBridgeOptions options_;

  // Set before the forwarding tasks start, never changed after.
  streamutil::StreamHandle handle_;

  // The error queue and the two half-close signals: each forwarding task reports at most one
  // result and each half-close is fed at most once, so no report ever waits.
  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<std::optional<base::Error>> results_ BELMORIC_GUARDED_BY(mu_);
  bool local_half_closed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool peer_half_closed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool forwarding_ BELMORIC_GUARDED_BY(mu_) = false;
  // Since when the receive task has had no message in hand.
  base::MonoClock::time_point idle_since_ BELMORIC_GUARDED_BY(mu_) = base::Monotonic().Now();
  bool accepting_ BELMORIC_GUARDED_BY(mu_) = true;
  // Whether forwardTail waits for the receive task to fall quiet.
  bool watching_tail_ BELMORIC_GUARDED_BY(mu_) = false;

  // The receive task has forwarded the plugin's end_of_send and drops what follows. Set by the
  // task and read by forwardAtOnce, which runs only while the task waits for its next message.
  bool end_of_send_seen_ = false;

  base::Mutex pump_mu_;
  base::CondVar pump_stopped_;
  // Threads inside pumpSend, and whether a receive completed meanwhile asks for the next one.
  int pump_arming_ BELMORIC_GUARDED_BY(pump_mu_) = 0;
  bool pump_rearm_ BELMORIC_GUARDED_BY(pump_mu_) = false;
  std::optional<PumpStop> pump_stop_ BELMORIC_GUARDED_BY(pump_mu_);

  base::Signal receive_task_done_;
  base::Signal send_task_done_;
};

}  // namespace belmoric::plugin_host
