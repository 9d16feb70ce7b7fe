// CreateStream, ConnectParticipant and DeleteStream against a scripted streams controller: what
// reaches the controller and how each of its answers reaches the plugin.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/mutex.h"
#include "internal/core/exchanges.h"
#include "tests/grpc/harness.h"
#include "tests/testplugin/stream_steps.h"

namespace belmoric::plugin_host::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

// Defined at namespace scope, so the lambdas in the credentials test can use it without capturing
// it.
const std::string kStreamID = "7f0c2a52-6a55-4c0b-9d36-2d5f4a1e9b10";

// Serves "stream.v1.control" with answers a test chooses, and keeps every
// request. The bus serves until it is closed, so what the handler touches is shared with it.
class ScriptedController {
 public:
  // One call as the handler saw it, with the "__rpc_method" entry already taken out of metadata.
  struct Request {
    std::string method;
    std::string source;
    core::Metadata metadata;
  };
  using Answer = std::function<core::RpcReply(const Request&)>;

  // Registers the handler as soon as the object is built, so a test only has to create a
  // controller after its harness. The lambda copies the shared_ptr and does not capture this. A
  // controller declared after the harness is destroyed first, and the handler can still use the
  // state then.
  explicit ScriptedController(core::MessageBus& bus) {
    EXPECT_TRUE(bus.Serve(
        std::string(core::kStreamControlExchange),
        [state = state_](const std::string&, const std::string& method, const std::string& source,
                         const core::Metadata& metadata, const std::string&) {
          Request request{method, source, metadata};
          // The tests compare metadata with matchers that accept no extra entries, so this routing
          // key is removed from the copy before it is stored.
          request.metadata.erase("__rpc_method");
          // Held until the handler returns, so the answer function also runs under it. An answer
          // that called Requests() or AnswerWith() would lock mu again on the same thread.
          base::MutexLock lock(state->mu);
          // Recorded before the answer is looked up, so a call to a method without a scripted
          // answer still shows up in Requests().
          state->requests.push_back(request);
          auto answer = state->answers.find(method);
          // A method with no scripted answer gets a default-constructed reply instead of a
          // failure.
          return answer == state->answers.end() ? core::RpcReply{} : answer->second(request);
        }));
  }

  // Stores a fixed reply that ignores the request. A second call for the same method replaces the
  // first, and methods are matched by exact name, such as "connect_participant".
  void AnswerWith(const std::string& method, core::RpcReply reply) {
    base::MutexLock lock(state_->mu);
    state_->answers[method] = [reply](const Request&) { return reply; };
  }
  // Returns a copy made under the lock, so a test can inspect it while the handler stays
  // registered.
  std::vector<Request> Requests() const {
    base::MutexLock lock(state_->mu);
    return state_->requests;
  }

 private:
  // Shared by the controller and the handler on the bus; mu guards both requests and answers.
  struct State {
    base::Mutex mu;
    std::vector<Request> requests;
    std::map<std::string, Answer> answers;
  };
  // Only the pointer is const, which is why the const Requests() can still lock mu. The
  // initializer runs before the constructor body, so the handler captures a valid state.
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A reply without an error. The payload is empty unless given, so a test passes one only to see
// how an unexpected body is treated.
core::RpcReply Reply(core::Metadata metadata, std::string payload = {}) {
  return core::RpcReply{std::move(payload), std::move(metadata), std::nullopt};
}

// A reply with only the error set, which is how the controller turns a call down.
core::RpcReply Refusal(const std::string& text) {
  return core::RpcReply{{}, {}, base::Error(text)};
}

// Compares the whole message, not a part of it. Both checks are non-fatal, so a table-driven test
// goes on to its remaining rows after a mismatch.
void ExpectStatus(const grpc::Status& status, grpc::StatusCode code, const std::string& message) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
}

// The plugin sends "__source" as "x", but the controller must see the plugin's own id under that
// key, with "purpose" passed through unchanged. The discarded value leaves exactly one log record
// naming the key.
TEST(CreateStreamTest, AsksTheControllerInThePluginsNameWithReservedKeysReplaced) {
  Harness h;
  h.RegisterPlugin();
  ScriptedController controller(h.bus());
  controller.AnswerWith("create", Reply({{"stream_id", kStreamID}}));

  pb::CreateStreamResponse response;
  auto status =
      testplugin::CreateStream(h.plugin(), {{"purpose", "backup"}, {"__source", "x"}}, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.stream_id(), kStreamID);

  auto requests = controller.Requests();
  // Fatal on purpose: requests[0] below would be out of range if nothing had arrived.
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].method, "create");
  EXPECT_EQ(requests[0].source, kPluginID);
  EXPECT_THAT(requests[0].metadata,
              UnorderedElementsAre(Pair("purpose", "backup"), Pair("__source", kPluginID)));
  auto dropped = h.RecordsOf("discarding reserved metadata key from plugin request");
  ASSERT_THAT(dropped, SizeIs(1));
  EXPECT_EQ(Harness::Attr(dropped[0], "key"), "__source");
}

// A refusal keeps the controller's text behind a prefix, while an absent and an empty stream_id
// are treated alike and give the same message.
TEST(CreateStreamTest, ControllerAnswersThatAreNotAStream) {
  const struct {
    const char* name;
    core::RpcReply reply;
    std::string message;
  } cases[] = {
      {"refusal", Refusal("controller busy"), "stream creation failed: controller busy"},
      {"no stream id", Reply({{"other", "x"}}), "stream creation response missing stream_id"},
      {"empty stream id", Reply({{"stream_id", ""}}), "stream creation response missing stream_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each row keeps requests, log records and the served exchange from carrying
    // over.
    Harness h;
    h.RegisterPlugin();
    ScriptedController controller(h.bus());
    controller.AnswerWith("create", c.reply);
    ExpectStatus(testplugin::CreateStream(h.plugin(), {}), grpc::StatusCode::INTERNAL, c.message);
  }
}

TEST(CreateStreamTest, APayloadBesideTheStreamIdIsIgnoredWithAWarning) {
  Harness h;
  h.RegisterPlugin();
  ScriptedController controller(h.bus());
  controller.AnswerWith("create", Reply({{"stream_id", kStreamID}}, "unexpected"));
  pb::CreateStreamResponse response;
  ASSERT_TRUE(testplugin::CreateStream(h.plugin(), {}, &response).ok());
  EXPECT_EQ(response.stream_id(), kStreamID);
  auto warned = h.RecordsOf("unexpected create stream payload ignored");
  ASSERT_THAT(warned, SizeIs(1));
  // "unexpected" has 10 characters, and the attribute is compared as text.
  EXPECT_EQ(Harness::Attr(warned[0], "payload_size"), "10");
}

TEST(ConnectParticipantTest, ReturnsTheRoleAndAddressTheControllerAssigns) {
  Harness h;
  h.RegisterPlugin();
  ScriptedController controller(h.bus());
  // The reply also carries a payload, which must neither fail the call nor change the role and
  // address.
  controller.AnswerWith("connect_participant",
                        Reply({{"role", "dial"}, {"address", "inproc://a"}}, "ignored"));
  pb::ConnectParticipantResponse response;
  auto status = testplugin::ConnectParticipant(h.plugin(), kStreamID, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.role(), "dial");
  EXPECT_EQ(response.address(), "inproc://a");
  auto requests = controller.Requests();
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].source, kPluginID);
  // ElementsAre allows no further entries, so stream_id must be the only metadata sent. The
  // caller's identity is checked through source instead.
  EXPECT_THAT(requests[0].metadata, ElementsAre(Pair("stream_id", kStreamID)));
}

// A refusal carries nothing but text, so the status code has to follow from its wording. A "not
// found" refusal gets a message rebuilt from the requested id, while the other refusals keep the
// controller's text behind a prefix. "invalid state (active)" fits none of the specific cases and
// falls back to INTERNAL. An answer lacking the role or the address, or with an empty role, is
// also INTERNAL.
TEST(ConnectParticipantTest, RefusalsAndIncompleteAnswersMapToStatusCodes) {
  const std::string id = kStreamID;
  const struct {
    core::RpcReply reply;
    grpc::StatusCode code;
    std::string message;
  } cases[] = {
      {Refusal("stream context not found: " + id), grpc::StatusCode::NOT_FOUND,
       "stream " + id + " not found"},
      {Refusal("listener role already provided for stream " + id),
       grpc::StatusCode::FAILED_PRECONDITION,
       "stream role already filled: listener role already provided for stream " + id},
      {Refusal("stream " + id + " is in terminal state: closing"),
       grpc::StatusCode::FAILED_PRECONDITION,
       "stream is in a terminal state: stream " + id + " is in terminal state: closing"},
      // The first matching row wins.
      {Refusal("not found and already provided"), grpc::StatusCode::NOT_FOUND,
       "stream " + id + " not found"},
      {Refusal("invalid state (active) for dialer connect request on stream " + id),
       grpc::StatusCode::INTERNAL,
       "connect participant failed: invalid state (active) for dialer connect request on "
       "stream " +
           id},
      {Reply({{"role", "dial"}}), grpc::StatusCode::INTERNAL,
       "connect participant response missing role or address"},
      {Reply({{"address", "inproc://a"}, {"role", ""}}), grpc::StatusCode::INTERNAL,
       "connect participant response missing role or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Harness h;
    h.RegisterPlugin();
    ScriptedController controller(h.bus());
    controller.AnswerWith("connect_participant", c.reply);
    ExpectStatus(testplugin::ConnectParticipant(h.plugin(), id), c.code, c.message);
  }
}

// Any answer without an error counts as success; a status other than "deleted", or none at all,
// only adds a warning.
TEST(DeleteStreamTest, SucceedsWhateverTheStatusAnswered) {
  const struct {
    const char* name;
    core::RpcReply reply;
    bool warned;
  } cases[] = {
      {"deleted", Reply({{"status", "deleted"}}), false},
      {"no status", Reply({}), true},
      {"other status", Reply({{"status", "gone"}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.RegisterPlugin();
    ScriptedController controller(h.bus());
    controller.AnswerWith("delete", c.reply);
    auto status = testplugin::DeleteStream(h.plugin(), kStreamID);
    EXPECT_TRUE(status.ok()) << status.error_message();
    // Checks the exact count, so the "deleted" row also proves that no warning is written.
    EXPECT_EQ(h.RecordsOf("delete stream response status invalid").size(), c.warned ? 1u : 0u);
    auto requests = controller.Requests();
    ASSERT_THAT(requests, SizeIs(1));
    EXPECT_EQ(requests[0].method, "delete");
    EXPECT_EQ(requests[0].source, kPluginID);
    EXPECT_THAT(requests[0].metadata, ElementsAre(Pair("stream_id", kStreamID)));
  }
}

// The code stays INTERNAL even though the refusal complains about request metadata; its text is
// passed on behind the prefix.
TEST(DeleteStreamTest, ARefusalIsInternal) {
  Harness h;
  h.RegisterPlugin();
  ScriptedController controller(h.bus());
  controller.AnswerWith("delete", Refusal("missing stream_id in delete request metadata"));
  ExpectStatus(testplugin::DeleteStream(h.plugin(), kStreamID), grpc::StatusCode::INTERNAL,
               "stream deletion failed: missing stream_id in delete request metadata");
}

// The controller is serving and would record any call, so an empty request list shows that the id
// is checked before anything is sent.
TEST(StreamCallsTest, EmptyStreamIdsAreRefusedBeforeTheController) {
  Harness h;
  h.RegisterPlugin();
  ScriptedController controller(h.bus());
  ExpectStatus(testplugin::ConnectParticipant(h.plugin(), ""), grpc::StatusCode::INVALID_ARGUMENT,
               "stream_id cannot be empty");
  ExpectStatus(testplugin::DeleteStream(h.plugin(), ""), grpc::StatusCode::INVALID_ARGUMENT,
               "stream_id cannot be empty");
  EXPECT_TRUE(controller.Requests().empty());
}

// No ScriptedController is created here, so nothing serves the exchange and the bus's own error
// comes back behind each call's prefix.
TEST(StreamCallsTest, WithoutAStreamsControllerEveryCallIsInternalNamingTheMissingHandler) {
  Harness h;
  h.RegisterPlugin();
  // The exchange name is written out instead of taken from core::kStreamControlExchange, so a
  // change to that constant makes this test fail.
  const std::string missing = "no handler registered for exchange 'stream.v1.control'";
  ExpectStatus(testplugin::CreateStream(h.plugin(), {}), grpc::StatusCode::INTERNAL,
               "stream creation failed: " + missing);
  ExpectStatus(testplugin::ConnectParticipant(h.plugin(), kStreamID), grpc::StatusCode::INTERNAL,
               "connect participant failed: " + missing);
}

// Each call is tried twice, first by a plugin that was never registered and then by a registered
// one presenting a wrong secret. Both give UNAUTHENTICATED, but with different messages.
TEST(StreamCallsTest, CallsWithoutValidCredentialsAreRefusedAndRecorded) {
  const struct {
    const char* call;
    // Wrapping each call in one function type lets the loop run the same two steps for all three,
    // although their arguments differ.
    std::function<grpc::Status(testplugin::TestPlugin&)> make;
  } calls[] = {
      {"create stream", [](auto& p) { return testplugin::CreateStream(p, {}); }},
      {"connect participant", [](auto& p) { return testplugin::ConnectParticipant(p, kStreamID); }},
      {"delete stream", [](auto& p) { return testplugin::DeleteStream(p, kStreamID); }},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.call);
    Harness h;
    ScriptedController controller(h.bus());
    ExpectStatus(c.make(h.plugin()), grpc::StatusCode::UNAUTHENTICATED, "plugin not registered");
    // Registration has to come before the second attempt, otherwise it would again fail as "plugin
    // not registered" and never reach the secret check.
    h.RegisterPlugin();
    h.plugin().PresentSecrets({"wrong"});
    ExpectStatus(c.make(h.plugin()), grpc::StatusCode::UNAUTHENTICATED, "invalid instance secret");
    // One record for each of the two attempts. The text starts with the row's call name, as in
    // "create stream authentication rejected", so these names must match the logged wording.
    EXPECT_THAT(h.RecordsOf(std::string(c.call) + " authentication rejected"), SizeIs(2));
    EXPECT_TRUE(controller.Requests().empty());
  }
}

}  // namespace
}  // namespace belmoric::plugin_host::testing
