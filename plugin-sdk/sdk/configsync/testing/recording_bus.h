#pragma once

#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::configsync::testing {

// One publication seen by RecordingBus; `ack` is the payload decoded as an acknowledgement.
struct Published {
  std::string exchange;
  std::string topic;
  std::map<std::string, std::string> metadata;
  config::v1::ConfigSyncAck ack;
};

// A bus that keeps its receivers and its publications. Deliver hands a payload to every receiver
// whose topic is a prefix of the given topic, on the caller's task; DeliverDrop plays a queue that
// dropped messages.
class RecordingBus final : public Bus {
 public:
  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& payload,
                         const std::map<std::string, std::string>& metadata) override;
  base::Result<> Subscribe(const std::string& exchange, const std::string& topic, Receiver receiver,
                           DropReceiver on_dropped) override;

  void Deliver(const std::string& topic, const std::string& payload);
  // Tells the subscription of exactly `topic` that `count` messages were dropped.
  void DeliverDrop(const std::string& topic, std::uint64_t count);
  void DeliverPush(const config::v1::ConfigSyncPush& push);
  std::vector<Published> Acks() const;
  // Waits (real time, as a guard only) until `count` publications have arrived.
  bool WaitForAcks(std::size_t count) const;
  std::vector<std::string> Subscriptions() const;
  void FailSubscribe(std::string text);
  void FailPublish(std::string text);

 private:
  // Guards what is kept; never held while a receiver runs.
  mutable base::Mutex mu_;
  mutable base::CondVar arrived_;
  std::vector<std::pair<std::string, Receiver>> receivers_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, DropReceiver> drop_receivers_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::string> subscriptions_ BELMORIC_GUARDED_BY(mu_);
  std::vector<Published> published_ BELMORIC_GUARDED_BY(mu_);
  std::string subscribe_error_ BELMORIC_GUARDED_BY(mu_);
  std::string publish_error_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::configsync::testing
