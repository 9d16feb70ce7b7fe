#include "internal/plugin_host/plugin_lifecycle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <span>
#include <string>

#include "internal/core/exchanges.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/service_parts_test_support.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::ServiceParts;
using testing::Stranger;
namespace pb = ::plugin::v1;

pb::RegisterRequest RegisterRequest(std::string otp, std::optional<std::string> name) {
  pb::RegisterRequest request;
  request.set_otp(std::move(otp));
  if (name) request.mutable_manifest()->set_name(*name);
  return request;
}

// Each refusal reaches the runtime's queue as the outcome of the start's registration and closes
// the done signal, except one of the size, which is the plugin's to see; the start stays open to
// a Register that is right.
TEST(PluginLifecycleTest, RegisterReportsEachRefusalToTheRuntimeAndLeavesTheStartOpen) {
  pb::RegisterRequest oversized = RegisterRequest(std::string(testing::kOTP), "demo");
  oversized.mutable_manifest()->set_version(std::string(kPluginMessageLimitBytes, 'x'));
  const struct {
    const char* name;
    pb::RegisterRequest request;
    bool fail_random_source;
    grpc::StatusCode code;
    std::string message;
    // What the runtime is told; empty when it is told nothing.
    std::string reported;
  } cases[] = {
      {"no manifest", RegisterRequest(std::string(testing::kOTP), std::nullopt), false,
       grpc::StatusCode::INVALID_ARGUMENT, "RegisterRequest.Manifest cannot be nil",
       "RegisterRequest.Manifest cannot be nil"},
      {"no name", RegisterRequest(std::string(testing::kOTP), ""), false,
       grpc::StatusCode::INVALID_ARGUMENT, "Manifest.Name cannot be empty",
       "Manifest.Name cannot be empty"},
      {"wrong password", RegisterRequest("otp-of-another-start", "demo"), false,
       grpc::StatusCode::UNAUTHENTICATED, "invalid OTP", "invalid OTP"},
      {"no random source", RegisterRequest(std::string(testing::kOTP), "demo"), true,
       grpc::StatusCode::INTERNAL, "failed to generate instance secret",
       "failed to generate instance secret"},
      {"oversized", oversized, false, grpc::StatusCode::RESOURCE_EXHAUSTED,
       InboundSizeRefusal(oversized.ByteSizeLong())->error_message(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool random_fails = c.fail_random_source;
    PluginGRPCServerOptions options;
    options.random_source = [&random_fails](std::span<unsigned char> out) {
      std::memset(out.data(), 7, out.size());
      return !random_fails;
    };
    ServiceParts parts(std::move(options));
    pb::RegisterResponse response;
    const grpc::Status status = parts.lifecycle.Register(c.request, response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_TRUE(response.instance_secret().empty());
    auto reported = parts.results->TryTake();
    if (c.reported.empty()) {
      EXPECT_FALSE(reported);
      EXPECT_FALSE(parts.done->IsClosed());
    } else {
      ASSERT_TRUE(reported);
      ASSERT_FALSE(*reported);
      EXPECT_TRUE(reported->error().Message().starts_with(c.reported))
          << reported->error().Message();
      EXPECT_TRUE(parts.done->IsClosed());
    }

    random_fails = false;
    auto credentials = parts.Register();
    EXPECT_EQ(credentials.secret->size(), 64u);
    auto accepted = parts.results->TryTake();
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(*accepted);
  }
}

TEST(PluginLifecycleTest, RegisterAcceptsOneRegistrationAndAppliesTheManifestsRestartPolicy) {
  ServiceParts parts;
  pb::RegisterRequest request = RegisterRequest(std::string(testing::kOTP), "demo");
  request.mutable_manifest()->mutable_restart_policy();
  pb::RegisterResponse response;
  ASSERT_TRUE(parts.lifecycle.Register(request, response).ok());
  EXPECT_EQ(response.assigned_id(), testing::kPluginID);
  EXPECT_EQ(response.instance_secret().size(), 64u);
  EXPECT_EQ(
      parts.controller->Calls(),
      (std::vector<FakeController::Call>{{"restart policy", std::string(testing::kPluginID), {}}}));
  ASSERT_TRUE(parts.results->TryTake());

  pb::RegisterResponse again;
  const grpc::Status duplicate = parts.lifecycle.Register(request, again);
  EXPECT_EQ(duplicate.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_TRUE(again.instance_secret().empty());
  // The first secret stays the plugin's.
  EXPECT_TRUE(parts.registration.Authenticate(CallCredentials{true, response.instance_secret()}));
  auto reported = parts.results->TryTake();
  ASSERT_TRUE(reported);
  EXPECT_FALSE(*reported);
  EXPECT_EQ(parts.controller->Calls().size(), 1u);
}

// A refused restart policy leaves the registration accepted: the plugin runs on the policy it had.
TEST(PluginLifecycleTest, RegisterSucceedsWhenTheRestartPolicyIsRefused) {
  ServiceParts parts;
  parts.controller->RefusePolicyUpdates();
  pb::RegisterRequest request = RegisterRequest(std::string(testing::kOTP), "demo");
  request.mutable_manifest()->mutable_restart_policy();
  pb::RegisterResponse response;
  ASSERT_TRUE(parts.lifecycle.Register(request, response).ok());
  auto reported = parts.results->TryTake();
  ASSERT_TRUE(reported);
  EXPECT_TRUE(*reported);
  EXPECT_TRUE(parts.records->Has("plugin restart policy not updated"));
}

// The heartbeat beats once a period from registration, on the plugin event exchange; a beat that
// took longer than a period is followed by the next tick on the period's grid, not by the ticks it
// missed all at once; the service's stop ends it at once.
TEST(PluginLifecycleTest, HeartbeatBeatsOnThePeriodsGridAndSkipsTheTicksItMissed) {
  ServiceParts parts({}, /*heartbeat_interval_sec=*/30);
  const auto start = parts.clock.Now();
  // The second beat takes 100 s: the ticks at 90 s, 120 s and 150 s pass while it publishes.
  int beats = 0;
  parts.bus->OnPublish([&](const testing::RecordingBus::Published&) -> base::Result<> {
    if (++beats == 2) parts.clock.Advance(100s);
    return {};
  });
  parts.Register();

  ASSERT_TRUE(parts.clock.WaitForDeadline(start + 30s));
  EXPECT_TRUE(parts.bus->PublishedSoFar().empty());
  parts.clock.AdvanceTo(start + 30s);
  ASSERT_TRUE(parts.bus->WaitForPublishes(1));
  const auto first = parts.bus->PublishedSoFar()[0];
  EXPECT_EQ(first.exchange, core::kPluginEventExchange);
  EXPECT_EQ(first.topic, "heartbeat." + std::string(testing::kPluginID));
  EXPECT_EQ(first.source, testing::kPluginID);
  // Nothing was dropped, so the beat carries no counts.
  EXPECT_TRUE(first.metadata.empty());

  ASSERT_TRUE(parts.clock.WaitForDeadline(start + 60s));
  parts.clock.AdvanceTo(start + 60s);
  ASSERT_TRUE(parts.bus->WaitForPublishes(2));
  // The clock now stands at 160 s: the next beat is the one at 180 s, and none comes before.
  ASSERT_TRUE(parts.clock.WaitForDeadline(start + 180s));
  EXPECT_EQ(parts.bus->PublishedSoFar().size(), 2u);
  parts.clock.AdvanceTo(start + 180s);
  ASSERT_TRUE(parts.bus->WaitForPublishes(3));

  EXPECT_TRUE(parts.clock.ReturnsWithoutTimePassing([&] { parts.Stop(); }));
  EXPECT_EQ(parts.bus->PublishedSoFar().size(), 3u);
}

// A plugin that reports ready without having opened an RPC stream finds nothing to wait for: the
// ready event goes out at once, not after the stream wait.
TEST(PluginLifecycleTest, ReadyWithoutAStreamIsPublishedAtOnce) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  grpc::Status status;
  ASSERT_TRUE(parts.clock.ReturnsWithoutTimePassing(
      [&] { status = parts.lifecycle.NotifyReady(plugin, pb::NotifyReadyRequest()); }));
  EXPECT_TRUE(status.ok()) << status.error_message();
  auto published = parts.bus->PublishedSoFar();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].exchange, core::kPluginEventExchange);
  EXPECT_EQ(published[0].topic, "ready." + std::string(testing::kPluginID));
  EXPECT_FALSE(parts.records->Has("plugin ready before its rpc stream was admitted"));
}

// What the plugin reports of itself reaches the runtime from the registered plugin only, with the
// defaults for what it left out; a workload state other than idle or busy is refused.
TEST(PluginLifecycleTest, ReportsReachTheRuntimeFromTheRegisteredPluginOnly) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  const std::string id(testing::kPluginID);
  auto report = [&](const CallCredentials& caller, int which) {
    switch (which) {
      case 0:
        return parts.lifecycle.NotifyReady(caller, pb::NotifyReadyRequest());
      case 1:
        return parts.lifecycle.NotifyStartFailed(caller, pb::NotifyStartFailedRequest());
      case 2:
        return parts.lifecycle.BeginDrain(caller, pb::BeginDrainRequest());
      default: {
        pb::ReportWorkloadStateRequest request;
        request.set_state(pb::WORKLOAD_STATE_BUSY);
        request.set_workload_class("backup");
        request.set_detail("nightly");
        return parts.lifecycle.ReportWorkloadState(caller, request);
      }
    }
  };
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    const grpc::Status refused = report(Stranger(), which);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  EXPECT_TRUE(parts.bus->PublishedSoFar().empty());
  EXPECT_TRUE(parts.controller->Calls().empty());

  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    const grpc::Status status = report(plugin, which);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }
  auto published = parts.bus->PublishedSoFar();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].topic, "ready." + id);
  EXPECT_EQ(published[1].topic, "startfailed." + id);
  EXPECT_EQ(published[1].metadata, (core::Metadata{{"error", "unspecified start failure"}}));
  EXPECT_EQ(parts.controller->Calls(),
            (std::vector<FakeController::Call>{{"draining", id, {"unspecified"}},
                                               {"workload", id, {"busy", "backup", "nightly"}}}));

  const struct {
    int state;
    std::string message;
  } invalid[] = {
      {pb::WORKLOAD_STATE_UNSPECIFIED,
       "workload state must be IDLE or BUSY, got WORKLOAD_STATE_UNSPECIFIED"},
      {42, "workload state must be IDLE or BUSY, got 42"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.state);
    pb::ReportWorkloadStateRequest request;
    request.set_state(static_cast<pb::WorkloadState>(c.state));
    const grpc::Status refused = parts.lifecycle.ReportWorkloadState(plugin, request);
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(refused.error_message(), c.message);
  }
  EXPECT_EQ(parts.controller->Calls().size(), 2u);
}

TEST(PluginLifecycleTest, AReportTheBusRefusesFailsTheCall) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  parts.bus->OnPublish([](const testing::RecordingBus::Published&) -> base::Result<> {
    return base::Fail(base::Error("bus closed"));
  });
  const grpc::Status ready = parts.lifecycle.NotifyReady(plugin, pb::NotifyReadyRequest());
  EXPECT_EQ(ready.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(ready.error_message(), "failed to publish ready event: bus closed");
  pb::NotifyStartFailedRequest start_failed;
  start_failed.set_error_message("no config");
  const grpc::Status failed = parts.lifecycle.NotifyStartFailed(plugin, start_failed);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(failed.error_message(), "failed to publish start failed event: bus closed");
  EXPECT_EQ(parts.bus->PublishedSoFar().back().metadata, (core::Metadata{{"error", "no config"}}));
}

}  // namespace
}  // namespace belmoric::plugin_host
