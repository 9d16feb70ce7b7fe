/*
 * These tests drive the stream calls of PluginStreamBridges directly, with a scripted message bus
 * in the controller's place, and check both what the plugin gets back and what was sent. Each test
 * builds its own ServiceParts, registers the plugin to obtain valid credentials, and sets the
 * bus's answer with OnRequest before the call that needs it. Status codes and texts show how a
 * reply is translated, the bus's list of requests shows what reached the controller, and the log
 * records show what was noted along the way. Open and the sessions behind it are not exercised
 * here.
 */
#include "internal/plugin_host/plugin_stream_bridges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/bus/v1/envelope/envelope.h"
#include "internal/plugin_host/service_parts_test_support.h"

namespace belmoric::plugin_host {
namespace {

using namespace std::chrono_literals;
using testing::RecordingBus;
using testing::ServiceParts;
using testing::Stranger;
namespace pb = ::plugin::v1;

// The streams controller's refusal, as the bus reports it: a failed request carrying the
// controller's text.
core::RpcReply Refusal(std::string text) {
  // The text goes in twice, as metadata under the error key and as the reply's error. The "no
  // controller" case below sets the error alone, and that difference decides between "connect
  // participant failed: ..." and "failed to connect participant: ...".
  return {{}, {{std::string(bus::v1::kRpcErrorKey), text}}, base::Error(text)};
}

grpc::Status Connect(ServiceParts& parts, const CallCredentials& caller, std::string stream_id,
                     pb::ConnectParticipantResponse& response) {
  pb::ConnectParticipantRequest request;
  request.set_stream_id(std::move(stream_id));
  return parts.bridges.ConnectParticipant(caller, request, response);
}

// The controller's refusal of a connect becomes the status that says why; any other failure of
// the request, or an answer without what the plugin needs, is the agent's own failure.
TEST(PluginStreamBridgesTest, ConnectParticipantTellsTheControllersRefusalsApart) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  // Three refusal texts are told apart by their wording. "stream s-1 not found" reaches the plugin
  // unchanged as NOT_FOUND, while a taken role and an ended stream share FAILED_PRECONDITION and
  // differ by the prefix put before the controller's text. Wording that matches none of them, such
  // as "controller busy", falls through to INTERNAL.
  const struct {
    const char* name;
    core::RpcReply reply;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {"unknown stream", Refusal("stream s-1 not found"), grpc::StatusCode::NOT_FOUND,
       "stream s-1 not found"},
      {"role taken", Refusal("role provider already provided"),
       grpc::StatusCode::FAILED_PRECONDITION,
       "stream role already filled: role provider already provided"},
      {"stream ended", Refusal("stream is in terminal state closed"),
       grpc::StatusCode::FAILED_PRECONDITION,
       "stream is in a terminal state: stream is in terminal state closed"},
      {"other refusal", Refusal("controller busy"), grpc::StatusCode::INTERNAL,
       "connect participant failed: controller busy"},
      {"no controller",
       {{}, {}, base::Error("request timed out")},
       grpc::StatusCode::INTERNAL,
       "failed to connect participant: request timed out"},
      {"no address",
       {{}, {{"role", "consumer"}}, std::nullopt},
       grpc::StatusCode::INTERNAL,
       "connect participant response missing role or address"},
      {"joined",
       {{}, {{"role", "consumer"}, {"address", "ipc:///run/s-1"}}, std::nullopt},
       grpc::StatusCode::OK,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler holds c by reference, which works because cases outlives the loop and each pass
    // installs a new handler before calling.
    parts.bus->OnRequest([&](const RecordingBus::Requested&) { return c.reply; });
    // A fresh response for each case, so that the role and address checked on success cannot be
    // left over from an earlier one.
    pb::ConnectParticipantResponse response;
    const grpc::Status status = Connect(parts, plugin, "s-1", response);
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    if (status.ok()) {
      EXPECT_EQ(response.role(), "consumer");
      EXPECT_EQ(response.address(), "ipc:///run/s-1");
    }
  }
  const auto requested = parts.bus->RequestedSoFar();
  // One request per case, failures included, so a refused or timed-out connect is not retried. It
  // is an ASSERT because the lines below index the first element.
  ASSERT_EQ(requested.size(), std::size(cases));
  EXPECT_EQ(requested[0].method, "connect_participant");
  // The request is sent in the plugin's own name, and the stream id travels as metadata.
  EXPECT_EQ(requested[0].source, testing::kPluginID);
  EXPECT_EQ(requested[0].metadata, (core::Metadata{{"stream_id", "s-1"}}));
  // A controller that never answers holds the plugin's call no longer than this.
  EXPECT_EQ(requested[0].timeout, 5s);
}

// Refused callers and requests without a stream are turned away before the controller is asked,
// and the refused credentials are recorded under the call's name.
TEST(PluginStreamBridgesTest, StreamCallsAreRefusedBeforeTheControllerIsAsked) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  pb::CreateStreamResponse created;
  EXPECT_EQ(parts.bridges.CreateStream(Stranger(), pb::CreateStreamRequest(), created).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(parts.records->Has("create stream authentication rejected"));
  pb::ConnectParticipantResponse connected;
  // The stream id is a valid one here, and in the delete below, so the credentials are the only
  // ground for refusal.
  EXPECT_EQ(Connect(parts, Stranger(), "s-1", connected).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(parts.records->Has("connect participant authentication rejected"));
  pb::DeleteStreamRequest delete_request;
  delete_request.set_stream_id("s-1");
  EXPECT_EQ(parts.bridges.DeleteStream(Stranger(), delete_request).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_TRUE(parts.records->Has("delete stream authentication rejected"));

  // Now the credentials are good and the stream id is what is missing; the delete request below
  // leaves the field unset, which protobuf reads as the same empty string.
  const grpc::Status no_stream = Connect(parts, plugin, "", connected);
  EXPECT_EQ(no_stream.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_stream.error_message(), "stream_id cannot be empty");
  const grpc::Status no_delete = parts.bridges.DeleteStream(plugin, pb::DeleteStreamRequest());
  EXPECT_EQ(no_delete.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(no_delete.error_message(), "stream_id cannot be empty");
  // This covers all five calls above: none of them reached the bus.
  EXPECT_TRUE(parts.bus->RequestedSoFar().empty());
}

// Create hands the controller the plugin's metadata without the keys the bus reserves, and needs
// a stream id back; delete succeeds whatever status the controller reports, the call being
// idempotent.
TEST(PluginStreamBridgesTest, CreateNeedsAStreamIDAndDeleteIsIdempotent) {
  ServiceParts parts;
  const CallCredentials plugin = parts.Register();
  // One ordinary key and one reserved key. The plugin claims another sender in "__source", and the
  // request checked below must carry the plugin's registered id there instead, with "kind"
  // untouched.
  pb::CreateStreamRequest create;
  (*create.mutable_metadata())["kind"] = "file";
  (*create.mutable_metadata())["__source"] = "someone.else";

  // An empty reply without an error counts as an answer, yet it names no stream, so the create
  // still fails.
  parts.bus->OnRequest([](const RecordingBus::Requested&) { return core::RpcReply{}; });
  pb::CreateStreamResponse created;
  const grpc::Status missing = parts.bridges.CreateStream(plugin, create, created);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error_message(), "stream creation response missing stream_id");

  // The payload is not needed for success: the id is taken from the metadata, and the stray
  // payload only leaves a log record.
  parts.bus->OnRequest([](const RecordingBus::Requested&) {
    return core::RpcReply{"unexpected", {{"stream_id", "s-9"}}, std::nullopt};
  });
  ASSERT_TRUE(parts.bridges.CreateStream(plugin, create, created).ok());
  EXPECT_EQ(created.stream_id(), "s-9");
  EXPECT_TRUE(parts.records->Has("unexpected create stream payload ignored"));
  const auto requested = parts.bus->RequestedSoFar();
  // The create that failed for want of an id was sent too, so the successful one is at index 1.
  ASSERT_EQ(requested.size(), 2u);
  EXPECT_EQ(requested[1].method, "create");
  EXPECT_EQ(requested[1].metadata,
            (core::Metadata{{"__source", std::string(testing::kPluginID)}, {"kind", "file"}}));

  // The tolerance for a delete covers the reported status only; a reply that carries an error
  // still fails the call.
  parts.bus->OnRequest([](const RecordingBus::Requested&) { return Refusal("store failed"); });
  pb::DeleteStreamRequest delete_request;
  delete_request.set_stream_id("s-9");
  const grpc::Status refused = parts.bridges.DeleteStream(plugin, delete_request);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(refused.error_message(), "stream deletion failed: store failed");
  // A status the service does not recognise, without an error, is logged and the plugin is still
  // told the delete succeeded.
  parts.bus->OnRequest([](const RecordingBus::Requested&) {
    return core::RpcReply{{}, {{"status", "unknown"}}, std::nullopt};
  });
  EXPECT_TRUE(parts.bridges.DeleteStream(plugin, delete_request).ok());
  EXPECT_TRUE(parts.records->Has("delete stream response status invalid"));
}

}  // namespace
}  // namespace belmoric::plugin_host
