#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/testing/fake_agent_config.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"
#include "internal/rpc/fake_message_bus.h"
#include "internal/rpc/fake_plugin_stream.h"
#include "internal/rpc/rpc_manager.h"

namespace belmoric::rpc::testing {

// The "key=value" texts of every record with this message.
inline std::vector<std::vector<std::string>> AttrsOf(const logging::testing::RecordingHandler& log,
                                                     const std::string& message) {
  auto text = [](const logging::Value& value) -> std::string {
    logging::Value resolved = value.Resolve();
    if (auto* s = resolved.As<std::string>()) return *s;
    if (auto* i = resolved.As<std::int64_t>()) return std::to_string(*i);
    if (auto* u = resolved.As<std::uint64_t>()) return std::to_string(*u);
    if (auto* e = resolved.As<base::Error>()) return e->Message();
    return "?";
  };
  std::vector<std::vector<std::string>> out;
  for (const auto& record : log.Records()) {
    if (record.message != message) continue;
    auto& attrs = out.emplace_back();
    for (const auto& attr : record.attrs)
      attrs.push_back(attr.key + "=" + text(attr.value));
  }
  return out;
}

using FakeAgentConfig = core::testing::FakeAgentConfig;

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

// A manager on a fake bus, with records captured. Its waits are at least those of production, so
// that a loaded machine never turns a prompt answer into a time-out, and a request that wrongly
// waits for its reply stands out from one that fails at once; a test that watches a deadline pass
// sets the short waits in its fixture's constructor.
class ManagerTest : public ::testing::Test {
 protected:
  static constexpr auto kWedge = std::chrono::milliseconds(400);
  static constexpr auto kResponseTimeout = std::chrono::milliseconds(500);
  static constexpr RpcManagerOptions kShortWaits{kWedge, kResponseTimeout};

  void SetUp() override {
    previous_logger_ = std::make_unique<logging::Logger>(logging::Default());
    logging::SetDefault(logging::Logger(records_));
    manager_ = NewRpcManager(bus_, nullptr, options_);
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
  std::vector<std::vector<std::string>> Logged(const std::string& message) const {
    return AttrsOf(*records_, message);
  }

  RpcManagerOptions options_{std::chrono::seconds(10), std::chrono::seconds(30)};
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  std::unique_ptr<logging::Logger> previous_logger_;
  std::shared_ptr<FakeMessageBus> bus_ = std::make_shared<FakeMessageBus>();
  std::shared_ptr<RpcManager> manager_;
  std::vector<std::shared_ptr<FakePluginStream>> streams_;
  std::vector<std::shared_ptr<core::PluginStreamHandle>> handles_;
};

}  // namespace belmoric::rpc::testing
