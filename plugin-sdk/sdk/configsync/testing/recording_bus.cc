/*
 * An in-memory bus whose two directions are independent: Publish stores what the code under test
 * sends and wakes WaitForAcks, while the Deliver methods play incoming traffic to the receivers
 * kept by Subscribe. Publications are not routed back to receivers.
 */
#include "plugin-sdk/sdk/configsync/testing/recording_bus.h"

#include <chrono>

#include "internal/base/mono_clock.h"

namespace belmoric::configsync::testing {

base::Result<> RecordingBus::Publish(const std::string& exchange, const std::string& topic,
                                     const std::string& payload,
                                     const std::map<std::string, std::string>& metadata) {
  {
    base::MutexLock lock(mu_);
    // An empty text means no failure. A failed publication is neither kept nor announced, so
    // WaitForAcks doesn't count it.
    if (!publish_error_.empty()) return base::Fail(base::Error(publish_error_));
    Published published{.exchange = exchange, .topic = topic, .metadata = metadata, .ack = {}};
    published.ack.ParseFromString(payload);
    published_.push_back(std::move(published));
  }
  arrived_.NotifyAll();
  return {};
}

base::Result<> RecordingBus::Subscribe(const std::string& exchange, const std::string& topic,
                                       Receiver receiver, DropReceiver on_dropped) {
  base::MutexLock lock(mu_);
  if (!subscribe_error_.empty()) return base::Fail(base::Error(subscribe_error_));
  subscriptions_.push_back(exchange + " " + topic);
  receivers_.emplace_back(topic, std::move(receiver));
  // Keyed by topic: a second subscription to the same topic replaces the drop receiver, while both
  // message receivers stay.
  drop_receivers_[topic] = std::move(on_dropped);
  return {};
}

void RecordingBus::DeliverDrop(const std::string& topic, std::uint64_t count) {
  DropReceiver receiver;
  {
    base::MutexLock lock(mu_);
    if (auto found = drop_receivers_.find(topic); found != drop_receivers_.end()) {
      receiver = found->second;
    }
  }
  if (receiver) receiver(count);
}

void RecordingBus::Deliver(const std::string& topic, const std::string& payload) {
  std::vector<Receiver> matching;
  {
    base::MutexLock lock(mu_);
    for (const auto& [prefix, receiver] : receivers_) {
      // A receiver on "agent." gets "agent.runtime". Matches are copied so that they run after mu_
      // is released and may themselves publish or subscribe.
      if (topic.starts_with(prefix)) matching.push_back(receiver);
    }
  }
  for (const auto& receiver : matching)
    receiver(topic, payload);
}

void RecordingBus::DeliverPush(const config::v1::ConfigSyncPush& push) {
  // The configuration type serves as the topic, so a push reaches the subscriptions whose topic is
  // a prefix of its type.
  Deliver(push.config_type(), push.SerializeAsString());
}

std::vector<Published> RecordingBus::Acks() const {
  base::MutexLock lock(mu_);
  return published_;
}

bool RecordingBus::WaitForAcks(std::size_t count) const {
  // Tests may run on simulated time, which need not advance during this wait, so the ten-second
  // limit uses the real clock.
  base::MonoClock& real = base::RealMonotonic();
  base::MutexLock lock(mu_);
  return real.WaitUntil(mu_, arrived_, real.After(std::chrono::seconds(10)),
                        [&]() BELMORIC_REQUIRES(mu_) { return published_.size() >= count; });
}

std::vector<std::string> RecordingBus::Subscriptions() const {
  base::MutexLock lock(mu_);
  return subscriptions_;
}

void RecordingBus::FailSubscribe(std::string text) {
  base::MutexLock lock(mu_);
  subscribe_error_ = std::move(text);
}

void RecordingBus::FailPublish(std::string text) {
  base::MutexLock lock(mu_);
  publish_error_ = std::move(text);
}

}  // namespace belmoric::configsync::testing
