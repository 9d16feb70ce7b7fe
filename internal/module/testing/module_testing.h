#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
    b->Close();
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

// Keeps every record, as RecordingHandler does, and wakes whoever waits for one.
class WaitableRecorder final : public logging::Handler {
 public:
  bool Enabled(logging::Level level) const override { return inner_->Enabled(level); }
  base::Result<> Handle(const logging::Record& record) const override {
    auto handled = inner_->Handle(record);
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
    return handled;
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr> attrs) const override {
    inner_->WithAttrs(std::move(attrs));
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view name) const override {
    inner_->WithGroup(name);
    return shared_from_this();
  }

  std::vector<logging::Record> Records() const { return inner_->Records(); }

  // Waits in real time, at most `timeout`, until `done` holds over the records kept so far.
  template <class Done>
  bool WaitUntil(Done done, std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return done(inner_->Records()); });
  }

 private:
  const std::shared_ptr<logging::testing::RecordingHandler> inner_ =
      std::make_shared<logging::testing::RecordingHandler>();
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
};

// Sends every record of the process default logger to a recorder while it lives.
class LogCapture {
 public:
  LogCapture() { logging::SetDefault(logging::Logger(records_)); }
  ~LogCapture() { logging::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<logging::Record> Records(std::string_view message) const {
    return Matching(records_->Records(), message);
  }
  bool Has(std::string_view message) const { return !Records(message).empty(); }

  // Waits until a record with this message has been logged.
  bool WaitFor(std::string_view message,
               std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    return WaitForCount(message, 1, timeout);
  }
  // Waits until `count` records with this message have been logged.
  bool WaitForCount(std::string_view message, std::size_t count,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    return records_->WaitUntil(
        [&](const std::vector<logging::Record>& records) {
          return Matching(records, message).size() >= count;
        },
        timeout);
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
  static std::vector<logging::Record> Matching(const std::vector<logging::Record>& records,
                                               std::string_view message) {
    std::vector<logging::Record> found;
    for (const auto& record : records) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }

  const std::shared_ptr<WaitableRecorder> records_ = std::make_shared<WaitableRecorder>();
  logging::Logger previous_ = logging::Default();
};

}  // namespace belmoric::module::testing
