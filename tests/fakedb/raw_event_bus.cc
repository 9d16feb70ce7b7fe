/*
 * Picks the socket by exchange name, so that the chosen exchange is fed by SendRaw, directly or
 * through SendEvent, while other subscriptions go to the wrapped bus.
 */
#include "tests/fakedb/raw_event_bus.h"

#include <atomic>

#include "internal/bus/socket/options.h"
#include "internal/bus/v1/envelope/envelope.h"

namespace belmoric::fakedb {

RawEventBus::RawEventBus(std::shared_ptr<core::MessageBus> inner, std::string exchange)
    : ForwardingBus(std::move(inner)), exchange_(std::move(exchange)) {
  // Numbers the addresses within the process: two buses for one exchange end in -0 and -1 and do
  // not compete for the same address.
  static std::atomic<int> next{0};
  address_ = "inproc://fakedb-raw-" + exchange_ + "-" + std::to_string(next++);
  publisher_ = bus::socket::NewPubSocket();
  // A constructor cannot return an error, so a failed listen is kept as a null publisher, which
  // Subscribe and SendRaw then report.
  if (!publisher_->Listen(address_)) publisher_ = nullptr;
}

RawEventBus::~RawEventBus() {
  if (publisher_) (void)publisher_->Close();
}

base::Result<bus::socket::SocketPtr> RawEventBus::Subscribe(
    const std::string& exchange, const std::vector<std::string>& prefixes) {
  if (exchange != exchange_) return ForwardingBus::Subscribe(exchange, prefixes);
  if (!publisher_) return base::Fail(base::Errorf("no raw publisher at {}", address_));
  auto socket = bus::socket::NewSubSocket();
  for (const auto& prefix : prefixes) {
    // Prefixes are set before dialing, so the filter is in place when frames start to arrive. With
    // no prefixes the socket receives nothing.
    if (auto set = socket->SetOption(bus::socket::kOptionSubscribe, prefix); !set) {
      return base::Fail(set.error());
    }
  }
  if (auto dialed = socket->Dial(address_); !dialed) return base::Fail(dialed.error());
  return socket;
}

base::Result<> RawEventBus::SendRaw(std::string frame) {
  if (!publisher_) return base::Fail(base::Errorf("no raw publisher at {}", address_));
  return publisher_->Send(bus::socket::Message(std::move(frame)));
}

base::Result<> RawEventBus::SendEvent(const std::string& topic, const std::string& source,
                                      const std::string& payload) {
  auto frame = bus::v1::formatPublishMessage(topic, source, {}, payload);
  if (!frame) return base::Fail(frame.error());
  return SendRaw(std::move(*frame));
}

}  // namespace belmoric::fakedb
