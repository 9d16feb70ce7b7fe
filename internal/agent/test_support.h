/*
 * Test helpers that stand in for the agent's log output and its message bus. LogCapture installs a
 * recording handler as the default logger for as long as it lives and searches what was recorded.
 * ScriptedBus notes each request and lets a function supplied by the test answer it, while the
 * other bus operations, apart from Close, return an error.
 */
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"

namespace belmoric::agent::testing {

// Makes every record of the process reach a recording output while it lives.
class LogCapture {
 public:
  std::vector<logging::Record> Records() const { return recorder_->Records(); }

  // The messages of the records whose `component` is `component`, in order.
  std::vector<std::string> Messages(std::string_view component) const {
    std::vector<std::string> messages;
    for (const logging::Record& record : Records()) {
      const logging::Value* value = Attribute(record, "component");
      // A record counts only if the attribute exists, holds a string and equals the wanted name;
      // one without a component is passed over.
      if (value && value->As<std::string>() && *value->As<std::string>() == component) {
        messages.push_back(record.message);
      }
    }
    return messages;
  }

  // Returns a copy of the first match, so the result stays valid after the temporary list of
  // records is gone.
  std::optional<logging::Record> Find(std::string_view message) const {
    for (const logging::Record& record : Records()) {
      if (record.message == message) return record;
    }
    return std::nullopt;
  }

  // The pointer leads into the given record and is valid only as long as that record; null means
  // the key is absent. With a repeated key the first one counts.
  static const logging::Value* Attribute(const logging::Record& record, std::string_view key) {
    for (const logging::Attr& attr : record.attrs) {
      if (attr.key == key) return &attr.value;
    }
    return nullptr;
  }

 private:
  // Declared before installed_, whose initialiser uses it. Destruction runs the other way round,
  // so the logger is uninstalled before this reference is dropped.
  const std::shared_ptr<logging::testing::RecordingHandler> recorder_ =
      std::make_shared<logging::testing::RecordingHandler>();
  const logging::testing::ScopedDefaultLogger installed_{recorder_};
};

// A bus that answers requests from a script and refuses everything else.
class ScriptedBus final : public core::MessageBus {
 public:
  struct Call {
    std::string exchange;
    std::string method;
    std::string source;
    core::Metadata metadata;
    std::string payload;
    std::chrono::nanoseconds timeout;
    // On the process's monotonic clock.
    base::MonoClock::time_point at;
  };
  using Responder = std::function<core::RpcReply(const Call&)>;

  explicit ScriptedBus(Responder responder) : responder_(std::move(responder)) {}

  // Returns a copy made under the lock, so a test can inspect it while other threads go on sending
  // requests.
  std::vector<Call> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }

  core::RpcReply Request(const std::string& exchange, const std::string& method,
                         const std::string& source, const core::Metadata& metadata,
                         const std::string& payload, std::chrono::nanoseconds timeout) override {
    // The time is read before the responder runs, so it marks when the request came in, not when
    // it was answered.
    Call call{exchange, method, source, metadata, payload, timeout, base::Monotonic().Now()};
    {
      // The lock covers only the append. The responder runs without it and may call Calls() or
      // send another request without deadlock; the list then already includes the request being
      // answered.
      base::MutexLock lock(mu_);
      calls_.push_back(call);
    }
    return responder_(call);
  }

  base::Result<> AddSubscription(const bus::socket::SocketPtr&,
                                 const std::vector<std::string>&) override {
    return Refuse();
  }
  // Reports success but changes nothing: later requests are still recorded and answered.
  base::Result<> Close() override { return {}; }
  base::Result<bus::socket::SocketPtr> ConnectPair(const std::string&) override { return Refuse(); }
  base::Result<std::string> GetExchangeAddress(const std::string&) override { return Refuse(); }
  core::RpcReply HandleBusRequest(const std::string&, const std::string&, const std::string&,
                                  const core::Metadata&, const std::string&) override {
    // This call returns a plain reply and not a Result, so the refusal goes into its error field.
    core::RpcReply reply;
    reply.error = base::Error("not served by the scripted bus");
    return reply;
  }
  base::Result<> Publish(const std::string&, const std::string&, const std::string&,
                         const core::Metadata&, const std::string&) override {
    // Refused without being noted: Calls() shows requests only, and code that publishes through
    // this bus takes its failure path.
    return Refuse();
  }
  base::Result<> RemoveSubscription(const bus::socket::SocketPtr&,
                                    const std::vector<std::string>&) override {
    return Refuse();
  }
  base::Result<> Serve(const std::string&, core::RpcHandlerFunc) override { return Refuse(); }
  base::Result<> Unserve(const std::string&) override { return Refuse(); }
  base::Result<bus::socket::SocketPtr> Subscribe(const std::string&,
                                                 const std::vector<std::string>&) override {
    return Refuse();
  }

 private:
  // A std::unexpected converts to a Result of any value type, which lets one helper serve the
  // methods that return a socket, a string or nothing.
  static std::unexpected<base::Error> Refuse() {
    return base::Fail(base::Error("not served by the scripted bus"));
  }

  // Called without the lock, so a responder with state of its own must guard it when requests come
  // from several threads.
  Responder responder_;
  mutable base::Mutex mu_;
  std::vector<Call> calls_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::agent::testing
