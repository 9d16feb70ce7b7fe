#include "internal/plugin_host/plugin_rpc_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/core/rpc_manager_interface.h"
#include "internal/plugin_host/service_parts_test_support.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;
using testing::ServiceParts;
using testing::Stranger;
namespace pb = ::plugin::v1;

pb::RegisterRpcHandlerRequest HandlerRequest(std::string exchange, bool wildcard = false) {
  pb::RegisterRpcHandlerRequest request;
  request.set_exchange(std::move(exchange));
  request.set_method_topic(wildcard ? "" : "status");
  request.set_is_wildcard(wildcard);
  return request;
}

// A registration the RPC manager refuses is answered in the response, for the plugin to handle;
// only a caller that is not the plugin fails the call. Neither a refused caller nor a request
// without an exchange reaches the manager.
TEST(PluginRpcStreamTest, RegisterRpcHandlerAnswersRefusalsInTheResponse) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  const std::string id(testing::kPluginID);

  pb::RegisterRpcHandlerResponse response;
  const grpc::Status stranger =
      parts.rpc_stream.RegisterRpcHandler(Stranger(), HandlerRequest("demo.rpc"), response);
  EXPECT_EQ(stranger.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  ASSERT_TRUE(parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest(""), response).ok());
  EXPECT_FALSE(response.success());
  EXPECT_EQ(response.error_message(), "Exchange cannot be empty");
  EXPECT_TRUE(parts.rpc_manager->Registrations().empty());

  ASSERT_TRUE(
      parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest("demo.rpc"), response).ok());
  EXPECT_TRUE(response.success());
  ASSERT_TRUE(
      parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest("demo.all", true), response).ok());
  EXPECT_TRUE(response.success());
  EXPECT_EQ(parts.rpc_manager->Registrations(),
            (std::vector<std::string>{id + " demo.rpc status", id + " demo.all  wildcard"}));

  parts.rpc_manager->Refuse(base::Error("exchange busy"));
  pb::RegisterRpcHandlerResponse refused;
  ASSERT_TRUE(
      parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest("other.rpc"), refused).ok());
  EXPECT_FALSE(refused.success());
  EXPECT_EQ(refused.error_message(), "exchange busy");
  EXPECT_EQ(parts.records->RecordsOf("error registering plugin handler").size(), 1u);
}

// Each handler holds an exchange of the bus while the plugin runs: past its cap a registration
// fails the call and never reaches the manager, with one WARN naming the setting.
TEST(PluginRpcStreamTest, HandlersBeyondTheCapFailTheCallBeforeTheManager) {
  PluginGRPCServerOptions options;
  options.limits.max_rpc_handlers = 2;
  ServiceParts parts(std::move(options));
  const CallCredentials plugin = parts.Register();

  for (const char* exchange : {"demo.a", "demo.b"}) {
    pb::RegisterRpcHandlerResponse response;
    ASSERT_TRUE(
        parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest(exchange), response).ok());
    EXPECT_TRUE(response.success()) << exchange;
  }
  for (int i = 0; i < 3; ++i) {
    pb::RegisterRpcHandlerResponse response;
    const grpc::Status capped =
        parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest("demo.c"), response);
    EXPECT_EQ(capped.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_NE(capped.error_message().find("agent.plugin_limits.max_rpc_handlers"),
              std::string::npos)
        << capped.error_message();
  }
  EXPECT_EQ(parts.rpc_manager->Registrations().size(), 2u);
  EXPECT_EQ(parts.records->RecordsOf("plugin call refused: limit reached").size(), 1u);
}

// A plugin that asks again and again for an exchange of another plugin's gets a few records, then
// one an interval saying how many were held back.
TEST(PluginRpcStreamTest, RefusedHandlerRegistrationsAreRecordedAFewTimesAnInterval) {
  PluginGRPCServerOptions options;
  options.plugin_records = {/*burst=*/2, /*interval=*/60s};
  ServiceParts parts(std::move(options));
  const CallCredentials plugin = parts.Register();
  parts.rpc_manager->Refuse(core::ErrHandlerPermissionDenied);
  constexpr std::string_view kRecord = "plugin handler registration refused";

  auto ask = [&] {
    pb::RegisterRpcHandlerResponse response;
    ASSERT_TRUE(
        parts.rpc_stream.RegisterRpcHandler(plugin, HandlerRequest("other.rpc"), response).ok());
    EXPECT_FALSE(response.success());
    EXPECT_EQ(response.error_message(), core::ErrHandlerPermissionDenied.Message());
  };
  for (int i = 0; i < 5; ++i)
    ask();
  EXPECT_EQ(parts.records->RecordsOf(kRecord).size(), 2u);
  parts.clock.Advance(30s);
  ask();
  EXPECT_EQ(parts.records->RecordsOf(kRecord).size(), 2u);
  parts.clock.Advance(31s);
  ask();
  auto records = parts.records->RecordsOf(kRecord);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(testing::SuppressedCount(records[2]), 4u);
  EXPECT_FALSE(parts.records->Has("error registering plugin handler"));
}

}  // namespace
}  // namespace belmoric::plugin_host
