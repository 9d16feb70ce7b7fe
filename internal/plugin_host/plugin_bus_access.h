#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/bounded_queue.h"
#include "internal/base/context.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/forwarding_queue.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_service_env.h"
#include "internal/plugin_host/plugin_service_part.h"
#include "internal/plugin_host/stream_call.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_host {

// The five drop counters, as the heartbeat reports them.
struct DropTotals {
  std::uint64_t full = 0;
  std::uint64_t cancelled = 0;
  std::uint64_t nil_chan = 0;
  std::uint64_t malformed = 0;
  std::uint64_t teardown = 0;
  std::uint64_t Total() const { return full + cancelled + nil_chan + malformed + teardown; }
};

// A plugin's use of the bus: publishing, its subscriptions and the one Receive stream that
// delivers what they receive. All subscriptions share one forwarder task, however many the plugin
// makes: their sockets deliver to it without a thread waiting on each, and it hands their
// messages to the Receive stream's queue. A subscription's socket is closed by whatever ends the
// subscription: Unsubscribe, a replacement, the Receive stream's teardown or the service's stop.
//
// Its tasks, the forwarder and the Receive stream's, are the service's (see PluginServicePart).
//
// mu_ guards the subscriptions and the Receive stream's queue; the forwarder's look at the queue
// holds it shared. Under it nothing waits: sockets are closed, tasks started and the forwarding
// queue told of the stream, never joined or waited for. The drop counters need no lock.
class PluginBusAccess : private PluginServicePart {
 public:
  using PluginServicePart::PluginServicePart;

  grpc::Status Publish(const CallCredentials& caller, const ::plugin::v1::PublishRequest& request);
  grpc::Status Subscribe(const CallCredentials& caller,
                         const ::plugin::v1::SubscribeRequest& request,
                         ::plugin::v1::SubscribeResponse& response);
  grpc::Status Unsubscribe(const CallCredentials& caller,
                           const ::plugin::v1::UnsubscribeRequest& request,
                           ::plugin::v1::UnsubscribeResponse& response);
  // The reactor of a Receive call; it keeps `owner` alive until gRPC is done with the call.
  grpc::ServerWriteReactor<::plugin::v1::BusMessage>* Receive(
      grpc::CallbackServerContext* context, const ::plugin::v1::ReceiveRequest& request,
      std::shared_ptr<const void> owner);

  // Ends the forwarder for good. The subscriptions and the Receive stream end with the service's
  // stopping context.
  void Stop();

  DropTotals droppedMessageTotals() const;

 private:
  struct subscriptionInfo {
    bus::socket::SocketPtr socket;
    base::Context ctx;
    base::CancelFunc cancel;
    std::string exchange;
    std::string topic;
  };
  using SubscriptionPtr = std::shared_ptr<subscriptionInfo>;
  using ReceiveQueue = base::BoundedQueue<::plugin::v1::BusMessage>;
  using ReceiveCall = StreamCall<void, ::plugin::v1::BusMessage>;

  // Subscriptions (bus_access_pubsub.cc).
  // Adds the subscription on `socket`, replacing one of the same exchange and topic.
  SubscriptionPtr addSubscriptionLocked(const std::string& plugin_name,
                                        const bus::socket::SocketPtr& socket,
                                        const std::string& exchange, const std::string& topic)
      BELMORIC_REQUIRES(mu_);
  std::vector<std::string> getCurrentTopicsLocked() const BELMORIC_REQUIRES_SHARED(mu_);
  SubscriptionPtr findSubscriptionLocked(const std::string& exchange,
                                         const std::string& topic) const
      BELMORIC_REQUIRES_SHARED(mu_);
  void RemoveSubscriptionLocked(const std::string& exchange, const std::string& topic)
      BELMORIC_REQUIRES(mu_);
  void CloseSubscription(const subscriptionInfo& subscription) const;

  // The forwarder (bus_access_forwarder.cc).
  // The forwarder task: runs the work of `forwarding_` until Stop.
  void forwardSubscriptionMessages();
  // Lets the subscription's socket deliver its next frame to the forwarder.
  void armSubscription(const SubscriptionPtr& subscription);
  // Hands one received frame to the Receive stream's queue; false when the subscription's
  // forwarding has ended.
  bool forwardFrame(const SubscriptionPtr& subscription, const bus::socket::Message& frame);
  void forwardReceived(const SubscriptionPtr& subscription,
                       base::Result<bus::socket::Message> received);

  // The Receive stream (bus_access_receive.cc).
  void RunReceiveStream(const std::shared_ptr<ReceiveCall>& call,
                        const std::shared_ptr<ReceiveQueue>& queue, const std::string& plugin_name);
  base::Result<> sendReceiveMsgBounded(ReceiveCall& call, const ::plugin::v1::BusMessage& message,
                                       const base::Signal& stream_ended);
  // `undelivered`: messages already taken from the queue that never reached the plugin.
  void TeardownReceiveStream(const std::shared_ptr<ReceiveQueue>& queue, std::uint64_t undelivered,
                             const std::string& plugin_name);

  mutable base::SharedMutex mu_;
  std::shared_ptr<ReceiveQueue> receive_queue_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, std::map<std::string, SubscriptionPtr>> subscriptions_
      BELMORIC_GUARDED_BY(mu_);
  std::size_t subscription_count_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool forwarder_started_ BELMORIC_GUARDED_BY(mu_) = false;

  // Shared with the subscriber sockets' callbacks, which may outlive this object.
  const std::shared_ptr<ForwardingQueue> forwarding_ = std::make_shared<ForwardingQueue>();

  std::atomic<std::uint64_t> dropped_full_{0};
  std::atomic<std::uint64_t> dropped_cancelled_{0};
  std::atomic<std::uint64_t> dropped_nil_chan_{0};
  std::atomic<std::uint64_t> dropped_malformed_{0};
  std::atomic<std::uint64_t> dropped_teardown_{0};
};

}  // namespace belmoric::plugin_host
