#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/bus/bus.h"
#include "internal/bus/socket/options.h"
#include "internal/bus/socket/socket.h"
#include "internal/bus/v1/envelope.h"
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
    b->Close();
    delete b;
  });
}

struct Frame {
  std::string topic;
  bus::v1::Envelope envelope;
};

// The next frame on a subscriber socket, waiting at most `timeout`; nothing on time-out or when
// the frame does not decode.
inline std::optional<Frame> NextFrame(bus::socket::Socket& socket,
                                      std::chrono::nanoseconds timeout = std::chrono::seconds(2)) {
  if (!socket.SetOption(bus::socket::kOptionRecvDeadline, timeout)) return std::nullopt;
  auto message = socket.Recv();
  if (!message) return std::nullopt;
  std::string_view bytes = message->view();
  auto newline = bytes.find(bus::v1::kFrameSeparator);
  if (newline == std::string_view::npos) return std::nullopt;
  auto envelope = bus::v1::DecodeEnvelope(bytes.substr(newline + 1));
  if (!envelope) return std::nullopt;
  return Frame{std::string(bytes.substr(0, newline)), *envelope};
}

// Sends every record of the process default logger to a recorder while it lives.
class LogCapture {
 public:
  LogCapture() { logging::SetDefault(logging::Logger(records_)); }
  ~LogCapture() { logging::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> Records(std::string_view message) const {
    std::vector<logging::Record> found;
    for (auto& record : records_->Records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }
  bool Has(std::string_view message) const { return !Records(message).empty(); }

  // Waits until a record with this message has been logged.
  bool WaitFor(std::string_view message,
               std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!Has(message)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // The text form of one attribute of a record; nothing when the record has no such attribute.
  static std::optional<std::string> Attr(const logging::Record& record, std::string_view key) {
    for (const auto& attr : record.attrs) {
      if (attr.key != key) continue;
      logging::Value value = attr.value.Resolve();
      if (auto* s = value.As<std::string>()) return *s;
      if (auto* i = value.As<std::int64_t>()) return std::to_string(*i);
      if (auto* u = value.As<std::uint64_t>()) return std::to_string(*u);
      if (auto* e = value.As<base::Error>()) return e->Message();
      return "<other>";
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  logging::Logger previous_ = logging::Default();
};

}  // namespace belmoric::module::testing
