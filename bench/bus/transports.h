#pragma once

#include <functional>
#include <memory>
#include <string>

namespace belmoric::bench {

// One publisher and `subscribers` receivers. Each receiver thread calls its receive function
// until it returns false (after Stop).
class FanoutTransport {
 public:
  virtual ~FanoutTransport() = default;
  virtual void Publish(const std::string& payload) = 0;
  virtual bool Receive(int subscriber) = 0;
  virtual void Stop() = 0;
};

// A served exchange; each round trip makes a request socket of its own, as the bus does.
class RequestTransport {
 public:
  virtual ~RequestTransport() = default;
  // False when the round trip failed.
  virtual bool RoundTrip(const std::string& payload) = 0;
};

std::unique_ptr<FanoutTransport> NewNngFanout(int subscribers);
std::unique_ptr<RequestTransport> NewNngRequest();
// Two threads and one mutex with its condition variable: the floor of a sleeping hand-over.
std::unique_ptr<RequestTransport> NewPingPong();

}  // namespace belmoric::bench
