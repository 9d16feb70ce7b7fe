#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/rpc/fake_message_bus.h"
#include "internal/rpc/fake_plugin_stream.h"
#include "internal/rpc/rpc_manager.h"

namespace belmoric::rpc::testing {

// Keeps the records that reach the default logger: level, message and "key=value" texts.
class RecordingHandler final : public logging::Handler {
 public:
  struct Seen {
    logging::Level level;
    std::string message;
    std::vector<std::string> attrs;
  };

  bool Enabled(logging::Level) const override { return true; }
  base::Result<> Handle(const logging::Record& record) const override {
    Seen seen{record.level, record.message, {}};
    for (const auto& attr : record.attrs)
      seen.attrs.push_back(attr.key + "=" + Text(attr.value));
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(seen));
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }

  // The attribute texts of every record with this message.
  std::vector<std::vector<std::string>> With(const std::string& message) const {
    std::lock_guard lock(mu_);
    std::vector<std::vector<std::string>> out;
    for (const auto& seen : seen_) {
      if (seen.message == message) out.push_back(seen.attrs);
    }
    return out;
  }

 private:
  static std::string Text(const logging::Value& value) {
    logging::Value resolved = value.Resolve();
    if (auto* s = resolved.As<std::string>()) return *s;
    if (auto* i = resolved.As<std::int64_t>()) return std::to_string(*i);
    if (auto* u = resolved.As<std::uint64_t>()) return std::to_string(*u);
    if (auto* e = resolved.As<base::Error>()) return e->Message();
    return "?";
  }

  mutable std::mutex mu_;
  mutable std::vector<Seen> seen_;
};

// Agent settings with a request time-out of the test's choice; `on_timeout_read` runs each time
// the time-out is read, which is how a test holds a request at the start of its forwarding.
class FakeAgentConfig final : public core::AgentConfigInterface {
 public:
  explicit FakeAgentConfig(std::int64_t rpc_timeout_seconds,
                           std::function<void()> on_timeout_read = nullptr)
      : rpc_timeout_seconds_(rpc_timeout_seconds), on_timeout_read_(std::move(on_timeout_read)) {}
  std::string GetConfigFilePath() const override { return ""; }
  std::int64_t GetHeartbeatIntervalSeconds() const override { return 30; }
  std::string GetPluginDir() const override { return ""; }
  std::int64_t GetPluginStartTimeoutSeconds() const override { return 60; }
  std::vector<std::string> GetPlugins() const override { return {}; }
  std::int64_t GetRpcDefaultTimeoutSeconds() const override {
    if (on_timeout_read_) on_timeout_read_();
    return rpc_timeout_seconds_;
  }

 private:
  const std::int64_t rpc_timeout_seconds_;
  const std::function<void()> on_timeout_read_;
};

// A plugin's reply to `request` with this payload.
inline ::plugin::v1::RpcCall PluginReply(const ::plugin::v1::RpcCall& request,
                                         const std::string& payload) {
  ::plugin::v1::RpcCall reply;
  reply.set_request_id(request.request_id());
  reply.set_call_type(::plugin::v1::RpcCall::PLUGIN_RESPONSE);
  reply.set_payload(payload);
  return reply;
}

using PluginAnswer =
    std::function<std::optional<::plugin::v1::RpcCall>(const ::plugin::v1::RpcCall&)>;

// A plugin that answers every request with `payload`.
inline PluginAnswer AnswerWith(std::string payload) {
  return [payload](const ::plugin::v1::RpcCall& request) {
    return std::optional(PluginReply(request, payload));
  };
}

// A manager on a fake bus, with records captured and short waits.
class ManagerTest : public ::testing::Test {
 protected:
  static constexpr auto kWedge = std::chrono::milliseconds(400);
  static constexpr auto kResponseTimeout = std::chrono::milliseconds(500);

  void SetUp() override {
    previous_logger_ = std::make_unique<logging::Logger>(logging::Default());
    logging::SetDefault(logging::Logger(records_));
    manager_ = NewRpcManager(bus_, nullptr, {kWedge, kResponseTimeout});
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    for (auto& stream : streams_)
      stream->StopHolding();
    manager_.reset();
    logging::SetDefault(*previous_logger_);
  }

  // Registers an RPC stream for `plugin_id` whose plugin answers each request with `answer`
  // (given the request; nothing is answered when it returns no call).
  std::shared_ptr<FakePluginStream> AttachPlugin(const std::string& plugin_id,
                                                 PluginAnswer answer = nullptr) {
    auto stream = std::make_shared<FakePluginStream>();
    if (answer) {
      // The answer runs on the stream's sender, which the manager joins before it goes.
      RpcManager* manager = manager_.get();
      stream->AnswerWith([manager, plugin_id, answer](const ::plugin::v1::RpcCall& request) {
        if (auto reply = answer(request)) manager->HandlePluginResponse(plugin_id, *reply);
      });
    }
    handles_.push_back(manager_->RegisterPluginStream(plugin_id, stream));
    streams_.push_back(stream);
    return stream;
  }

  static std::string Origin(const core::RpcReply& reply) {
    auto found = reply.metadata.find("__rpc_error_source");
    return found == reply.metadata.end() ? "" : found->second;
  }
  static std::string ErrorText(const core::RpcReply& reply) {
    return reply.error ? reply.error->Message() : "";
  }

  std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
  std::unique_ptr<logging::Logger> previous_logger_;
  std::shared_ptr<FakeMessageBus> bus_ = std::make_shared<FakeMessageBus>();
  std::shared_ptr<RpcManager> manager_;
  std::vector<std::shared_ptr<FakePluginStream>> streams_;
  std::vector<std::shared_ptr<core::PluginStreamHandle>> handles_;
};

}  // namespace belmoric::rpc::testing
