#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/module/module.h"

namespace belmoric::streams_controller {

inline constexpr std::string_view kModuleName = core::kStreamsControllerName;
inline constexpr std::string_view kControlExchange = core::kStreamControlExchange;
inline constexpr std::string_view kEventExchange = core::kStreamEventExchange;
inline constexpr std::string_view kPingPrefix = "ping.";

inline constexpr std::string_view kRoleListen = "listen";
inline constexpr std::string_view kRoleDial = "dial";

// The limits of a stream's life. Production keeps the defaults; tests shorten them.
struct StreamsControllerOptions {
  // A stream nobody connects to within this is deleted ("creation_timeout").
  std::chrono::nanoseconds creation_timeout = std::chrono::seconds(60);
  // A taken role without a sign of life for longer than this gets the stream deleted; activation
  // needs both signs of life within it.
  std::chrono::nanoseconds ping_staleness = std::chrono::seconds(45);
  // A stream with one role taken for longer than this is deleted ("timeout_half_open").
  std::chrono::nanoseconds half_open_timeout = std::chrono::seconds(60);
  // How often staleness and half-open streams are looked for.
  std::chrono::nanoseconds monitor_period = std::chrono::seconds(10);
  // Pause after an unexpected receive error on the ping subscription.
  std::chrono::nanoseconds receive_error_pause = std::chrono::seconds(1);
};

enum class StreamStatus {
  kPending,
  kListenerReady,
  kDialerReady,
  kBothReady,
  kActive,
  kClosing,
  kError,
};

// "pending", "listener_ready", ...: the status as requesters and records show it.
std::string_view StatusText(StreamStatus status);

// One brokered stream. Times are readings of the monotonic clock: only their distances decide
// anything.
struct StreamContext {
  using TimePoint = base::MonoClock::time_point;

  std::string StreamID;
  std::string InitiatorID;
  std::string InprocAddress;
  bool ListenerProvided = false;
  bool DialerProvided = false;
  std::string Participant1ID;  // the listener
  std::string Participant2ID;  // the dialer
  TimePoint LastListenerPing;
  TimePoint LastDialerPing;
  StreamStatus Status = StreamStatus::kPending;
  // Armed from "create" until the first connect or the deletion.
  std::optional<base::Timer> CreationTimer;
  // Set while exactly one role is taken.
  std::optional<TimePoint> HalfOpenSince;
};

// Brokers point-to-point streams between two participants: "stream.v1.control" creates streams,
// hands out the roles and the in-process address and deletes streams; the participants' pings on
// "stream.v1.event" keep a stream alive, and streams that are not completed in time or lose a
// participant are deleted, each deletion announced there.
//
// The control exchange is served on the bus directly and keeps answering after Stop, until the
// bus is closed; what it touches is therefore shared with the bus's handler.
class StreamsController final : public module::Module {
 public:
  explicit StreamsController(StreamsControllerOptions options = {});
  ~StreamsController() override;
  StreamsController(const StreamsController&) = delete;
  StreamsController& operator=(const StreamsController&) = delete;

  std::string Name() const override { return std::string(kModuleName); }
  base::Result<> Start(const base::Context& ctx, const std::string& name,
                       std::shared_ptr<core::MessageBus> bus,
                       std::shared_ptr<const core::AgentConfigInterface> agent_config,
                       std::shared_ptr<core::RpcManagerInterface> rpc_manager) override;
  // Ends the ping listener and monitor and drops every stream without announcing it.
  base::Result<> Stop() override;

  class State;

 private:
  const std::shared_ptr<State> state_;
  bus::socket::SocketPtr pingSubSocket_;
  base::Signal stopChan_;
  std::once_flag stopOnce_;
  base::TaskGroup wg_;
};

// What the control exchange, the ping listener, the monitor and the creation timers share.
//
// mu_ guards the streams and every record in them. A creation timer's callback takes it, so a
// timer taken out of a record is stopped only once mu_ is released (RetiredTimers).
class StreamsController::State : public std::enable_shared_from_this<State> {
 public:
  State(StreamsControllerOptions options, logging::Logger logger);

  void SetBus(const std::shared_ptr<core::MessageBus>& bus);
  const StreamsControllerOptions& options() const { return options_; }
  const logging::Logger& logger() const { return logger_; }

  core::RpcReply handleControlRequest(const std::string& exchange, const std::string& method,
                                      const std::string& caller, const core::Metadata& metadata,
                                      const std::string& payload) BELMORIC_EXCLUDES(mu_);
  void processPingMessage(const bus::socket::Message& frame) BELMORIC_EXCLUDES(mu_);
  void checkPingTimeouts() BELMORIC_EXCLUDES(mu_);
  // Drops every stream without announcing it.
  void dropAll() BELMORIC_EXCLUDES(mu_);

 private:
  // Creation timers taken out of records under the lock, stopped once it is released: a timer
  // whose callback waits for the lock could otherwise never be stopped.
  class RetiredTimers;

  core::RpcReply handleCreate(const std::string& caller) BELMORIC_EXCLUDES(mu_);
  core::RpcReply handleConnectParticipant(const std::string& caller, const core::Metadata& metadata)
      BELMORIC_EXCLUDES(mu_);
  core::RpcReply handleDelete(const std::string& caller, const core::Metadata& metadata)
      BELMORIC_EXCLUDES(mu_);
  void handleCreationTimeout(const std::string& stream_id) BELMORIC_EXCLUDES(mu_);

  void checkActivationLocked(StreamContext& stream, base::MonoClock::time_point now)
      BELMORIC_REQUIRES(mu_);
  void deleteStreamLocked(const std::string& stream_id, std::string_view reason,
                          RetiredTimers& retired) BELMORIC_REQUIRES(mu_);
  void publishDeletedEvent(const std::string& stream_id, std::string_view reason);
  base::Result<> publishEvent(std::string_view kind, const std::string& stream_id,
                              const core::Metadata& fields);

  const StreamsControllerOptions options_;
  const logging::Logger logger_;
  std::weak_ptr<core::MessageBus> bus_;

  base::Mutex mu_;
  std::map<std::string, StreamContext> streams_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::streams_controller
