#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/bus/socket/socket.h"
#include "internal/rpc/fake_message_bus.h"

namespace belmoric::fakedb {

// The real bus, except that subscriptions to one exchange dial a publisher of the test's own,
// which carries any bytes: frames without a topic separator or with envelopes that do not decode,
// which the bus's Publish never writes. Well-formed events for that exchange go through SendEvent.
class RawEventBus final : public rpc::testing::ForwardingBus {
 public:
  RawEventBus(std::shared_ptr<core::MessageBus> inner, std::string exchange);
  ~RawEventBus() override;

  base::Result<bus::socket::SocketPtr> Subscribe(const std::string& exchange,
                                                 const std::vector<std::string>& prefixes) override;

  // One frame exactly as given, to every subscriber of the exchange.
  base::Result<> SendRaw(std::string frame);
  // A frame as the bus's Publish writes it.
  base::Result<> SendEvent(const std::string& topic, const std::string& source,
                           const std::string& payload);

 private:
  const std::string exchange_;
  std::string address_;
  bus::socket::SocketPtr publisher_;
};

}  // namespace belmoric::fakedb
