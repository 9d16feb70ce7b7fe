#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/bus/bus.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/core/agent_config_interface.h"
#include "internal/core/message_bus.h"
#include "internal/core/testing/fake_agent_config.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"

// What the tests of the modules share: settings, a real bus, frames taken apart and the records
// that were logged.
namespace belmoric::module::testing {

using FakeAgentConfig = core::testing::FakeAgentConfig;

// A bus of its own for one test; closed when the last holder lets go.
inline std::shared_ptr<core::MessageBus> NewTestBus() {
  FakeAgentConfig config;
  auto bus = bus::NewBus(&config);
  if (!bus) return nullptr;
  return std::shared_ptr<core::MessageBus>(bus->release(), [](core::MessageBus* b) {
    (void)b->Close();
    delete b;
  });
}

using Frame = bus::v1::Frame;

// The next frame on a subscriber socket, waiting at most `timeout`; nothing on time-out or when
// the frame does not decode.
inline std::optional<Frame> NextFrame(bus::socket::Socket& socket,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(2)) {
  if (!socket.SetOption(bus::socket::kOptionRecvDeadline, timeout)) return std::nullopt;
  auto message = socket.Recv();
  if (!message) return std::nullopt;
  auto frame = bus::v1::ParseFrame(*message);
  if (!frame) return std::nullopt;
  return std::move(*frame);
}

// True when nothing is queued on the subscriber `socket` at this moment; never waits, so it also
// holds on a simulated clock.
inline bool NothingQueued(bus::socket::Socket& socket) {
  return !socket.TryRecv();
}

// Sends every record of the process default logger to a recorder while it lives.
class LogCapture {
 public:
  std::vector<logging::Record> Records(std::string_view message) const {
    return records_->RecordsOf(message);
  }
  bool Has(std::string_view message) const { return records_->Has(message); }

  // Waits until a record with this message has been logged.
  bool WaitFor(std::string_view message,
               std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    return records_->WaitFor(message, timeout);
  }
  // Waits until `count` records with this message have been logged.
  bool WaitForCount(std::string_view message, std::size_t count,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    return records_->WaitUntil(
        [&](const std::vector<logging::Record>& records) {
          return std::ranges::count(records, message, &logging::Record::message) >=
                 static_cast<std::ptrdiff_t>(count);
        },
        timeout);
  }

  // The text form of one attribute of a record; nothing when the record has no such attribute.
  static std::optional<std::string> Attr(const logging::Record& record, std::string_view key) {
    return logging::testing::AttrText(record, key);
  }

 private:
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  const logging::testing::ScopedDefaultLogger installed_{records_};
};

}  // namespace belmoric::module::testing
