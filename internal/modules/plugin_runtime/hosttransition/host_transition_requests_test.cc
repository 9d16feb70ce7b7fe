/*
 * Drives the host-transition methods through their handler table, with a recording lifecycle and
 * log handler and with receipts in a temporary directory. The tests cover who is served, which
 * requests are refused, a full prepare, query and restore, and how a receipts file that does not
 * open is retried. The list of fetched settings serves as a probe: its length shows how often a
 * request got as far as opening the coordinator, and an empty list shows that none did.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_requests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "internal/base/testing/manual_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/core/exchanges.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/modules/plugin_runtime/hosttransition/testing/recording_lifecycle.h"

namespace belmoric::plugin_runtime {
namespace {

namespace v1 = actions::v1;
using logging::testing::AttrText;
using logging::testing::RecordingHandler;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Plugin name, a dot and an instance suffix: the form the caller check accepts.
constexpr const char* kCaller = "actions.Ab12Cd34";

// Every request carries this same identity, so a query or restoration addresses the transition
// that a preparation recorded.
v1::HostTransitionIdentity RequestIdentity() {
  v1::HostTransitionIdentity identity;
  identity.set_protocol_version("v1");
  identity.set_transition_id("t1");
  identity.set_action_execution_id("exec-1");
  identity.set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  identity.set_canonical_intent_hash(std::string(32, 'h'));
  return identity;
}

std::string PrepareRequest() {
  v1::HostTransitionPreparationRequest request;
  *request.mutable_identity() = RequestIdentity();
  return request.SerializeAsString();
}
std::string QueryRequest() {
  v1::HostTransitionQueryRequest request;
  *request.mutable_identity() = RequestIdentity();
  return request.SerializeAsString();
}
std::string RestoreRequest(std::uint64_t revision) {
  v1::HostTransitionRestorationRequest request;
  *request.mutable_identity() = RequestIdentity();
  request.set_expected_receipt_revision(revision);
  return request.SerializeAsString();
}

class HostTransitionRequestsTest : public ::testing::Test {
 protected:
  // The lambda reads database_ at each call rather than copying it, so a test can change the
  // setting after the object is built. An empty database_ acts as an unset setting and returns the
  // caller's fallback.
  HostTransitionRequestsTest() {
    requests_ = std::make_shared<hostTransitionRequests>(
        [this](std::string_view key, const std::string& fallback) {
          fetched_.emplace_back(key);
          return database_.empty() ? fallback : database_;
        },
        lifecycle_, logging::Logger(records_), wall_, base::OsFileSystem());
    handlers_ = hostTransitionRpcHandlers(requests_);
  }

  // Goes through the table rather than the member functions, so the method names and the order of
  // the bound arguments are tested too.
  core::RpcReply Call(const std::string& method, const std::string& payload,
                      const std::string& caller = kCaller) {
    return handlers_.at(method)(std::string(core::kActionsExchange), method, caller, {}, payload);
  }
  // The streamed message is evaluated only when the expectation fails, so a successful reply does
  // not dereference its empty error.
  static v1::HostTransitionReceipt Receipt(const core::RpcReply& reply) {
    EXPECT_TRUE(reply.ok()) << reply.error->Message();
    v1::HostTransitionReceipt receipt;
    EXPECT_TRUE(receipt.ParseFromString(reply.payload));
    return receipt;
  }

  base::testing::ManualWallClock wall_{base::Clock::time_point(std::chrono::seconds(1700000000))};
  base::testing::TempDir dir_;
  // No test creates the database file itself; only its directory matters, as the place of the
  // receipts.
  std::string database_ = dir_.File("data/db/agent.db");
  std::vector<std::string> fetched_;
  std::shared_ptr<RecordingHandler> records_ = std::make_shared<RecordingHandler>();
  // Both plugins run at the start, the caller's own and one workload, so the recorded calls show
  // which of them a preparation stops.
  std::shared_ptr<testing::RecordingLifecycle> lifecycle_ =
      std::make_shared<testing::RecordingLifecycle>(
          std::vector<hostTransitionPlugin>{{"actions", true}, {"w", true}});
  std::shared_ptr<hostTransitionRequests> requests_;
  std::map<std::string, core::RpcHandlerFunc> handlers_;
};

TEST_F(HostTransitionRequestsTest, OnlyAnInstanceOfTheActionsPluginIsServed) {
  // Near misses of the accepted form: a name without an instance, a longer name that begins with
  // "actions", other names, a dot with nothing after it, and no caller at all.
  const char* const refused[] = {"actions",        "actionsx.Ab12Cd34", "api-gateway.Ab12Cd34",
                                 "plugin_runtime", "actions.",          ""};
  for (const char* caller : refused) {
    for (const char* method :
         {"prepare_host_transition", "query_host_transition", "restore_host_transition"}) {
      // A preparation payload does for all three methods, because the caller is checked before
      // anything is decoded.
      auto reply = Call(method, PrepareRequest(), caller);
      ASSERT_FALSE(reply.ok()) << caller;
      EXPECT_EQ(reply.error->Message(),
                std::string("unauthorized host transition caller \"") + caller + "\"");
    }
  }
  // No setting was read, so the refused calls ended before the coordinator was asked for.
  EXPECT_TRUE(fetched_.empty());
  // The same payload succeeds with the right caller, which leaves the caller as the only reason
  // for the refusals above.
  EXPECT_TRUE(Call("prepare_host_transition", PrepareRequest()).ok());
}

TEST_F(HostTransitionRequestsTest, UndecodableAndIncompleteRequestsAreRefused) {
  const struct {
    const char* method;
    const char* error;
  } cases[] = {
      {"prepare_host_transition", "decode host transition preparation request: "},
      {"query_host_transition", "decode host transition query request: "},
      {"restore_host_transition", "decode host transition restoration request: "},
  };
  for (const auto& c : cases) {
    auto undecodable = Call(c.method, "\xff\xff\xff");
    ASSERT_FALSE(undecodable.ok()) << c.method;
    // Only the prefix is compared; what follows is the text of the wrapped wire-format error.
    EXPECT_THAT(undecodable.error->Message(), StartsWith(c.error));
    // Empty input is a valid encoding of a message with no fields set, so it passes the decoding
    // step and fails on the missing identity instead.
    auto without_identity = Call(c.method, "");
    ASSERT_FALSE(without_identity.ok()) << c.method;
    EXPECT_EQ(without_identity.error->Message(), "invalid host transition identity");
  }
}

TEST_F(HostTransitionRequestsTest, ServesTheTransitionWithReceiptsBesideTheDatabase) {
  // Building the object and its handlers creates no coordinator; the first request does.
  EXPECT_EQ(requests_->existingHostTransitionCoordinator(), nullptr);
  const auto prepared = Receipt(Call("prepare_host_transition", PrepareRequest()));
  EXPECT_EQ(prepared.state(), v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED);
  // The caller's plugin "actions" is running too, yet only "w" is stopped.
  EXPECT_THAT(lifecycle_->Calls(), ElementsAre("stop w"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "data/db/host-transition-receipts.json"));
  EXPECT_THAT(fetched_, ElementsAre("database.db_file_path"));
  ASSERT_NE(requests_->existingHostTransitionCoordinator(), nullptr);
  EXPECT_TRUE(requests_->existingHostTransitionCoordinator()->Expected().has_value());

  const auto queried = Receipt(Call("query_host_transition", QueryRequest()));
  // Protobuf messages have no equality operator, so the serialized bytes are compared. Equal bytes
  // also mean that the query left the state and revision alone.
  EXPECT_EQ(queried.SerializeAsString(), prepared.SerializeAsString());
  // Names the revision that the preparation returned, which is still current because the query did
  // not change it.
  const auto restored =
      Receipt(Call("restore_host_transition", RestoreRequest(prepared.revision())));
  EXPECT_EQ(restored.state(), v1::HOST_TRANSITION_RECEIPT_STATE_RESTORED);
  // Still a single read after three requests: the later two reused the coordinator of the first.
  EXPECT_THAT(fetched_, ElementsAre("database.db_file_path"));

  // The revisions come from the replies, so the test ties each log record to its receipt without
  // fixing the numbers.
  const struct {
    const char* message;
    logging::Level level;
    const char* state;
    std::uint64_t revision;
  } expected[] = {
      {"host transition preparation recorded", logging::kLevelInfo,
       "HOST_TRANSITION_RECEIPT_STATE_PREPARED", prepared.revision()},
      {"host transition receipt queried", logging::kLevelDebug,
       "HOST_TRANSITION_RECEIPT_STATE_PREPARED", prepared.revision()},
      {"host transition restoration recorded", logging::kLevelInfo,
       "HOST_TRANSITION_RECEIPT_STATE_RESTORED", restored.revision()},
  };
  for (const auto& e : expected) {
    auto found = records_->RecordsOf(e.message);
    // Exactly one record for each message, so no request is logged twice.
    ASSERT_EQ(found.size(), 1u) << e.message;
    EXPECT_EQ(found[0].level, e.level) << e.message;
    EXPECT_EQ(AttrText(found[0], "transition_id"), "t1");
    EXPECT_EQ(AttrText(found[0], "state"), e.state);
    EXPECT_EQ(AttrText(found[0], "revision"), std::to_string(e.revision));
  }
}

TEST_F(HostTransitionRequestsTest, AStoreThatCannotBeOpenedIsTriedAgainOnEachRequest) {
  database_.clear();
  auto no_path = Call("query_host_transition", QueryRequest());
  ASSERT_FALSE(no_path.ok());
  EXPECT_EQ(no_path.error->Message(),
            "database path is unavailable for durable host transition receipts");

  database_ = dir_.File("data/db/agent.db");
  // The file is well-formed JSON with the right mode, so the version is the only reason the store
  // does not open.
  dir_.Write("data/db/host-transition-receipts.json", R"({"version":2,"receipts":{}})", 0600);
  for (const char* method :
       {"prepare_host_transition", "query_host_transition", "restore_host_transition"}) {
    // The request fails at the store, after decoding and before the coordinator acts, so one
    // payload does for all three methods.
    auto damaged = Call(method, PrepareRequest());
    ASSERT_FALSE(damaged.ok()) << method;
    EXPECT_EQ(damaged.error->Message(), "unsupported host transition receipt store version 2");
  }
  EXPECT_EQ(requests_->existingHostTransitionCoordinator(), nullptr);
  // One read for the request without a path and three for the damaged file make four: each failed
  // attempt reads the setting afresh.
  EXPECT_EQ(fetched_.size(), 4u);
  EXPECT_FALSE(records_->Has("host transition preparation recorded"));

  dir_.Write("data/db/host-transition-receipts.json", R"({"version":1,"receipts":{}})", 0600);
  auto repaired = Call("query_host_transition", QueryRequest());
  ASSERT_FALSE(repaired.ok());
  // This error comes from the coordinator's lookup in an empty store, so it shows that the store
  // opened, although the request itself fails.
  EXPECT_EQ(repaired.error->Message(), "host transition not found");
  EXPECT_NE(requests_->existingHostTransitionCoordinator(), nullptr);
}

// Receipts that are not the agent's own fail every request with the reason, and are kept as they
// are; the WARN that names the file comes once, however often the plugin asks, and the store
// opens as soon as the file is the agent's own.
TEST_F(HostTransitionRequestsTest, RefusedReceiptsFailEachRequestWithOneWarning) {
  const std::string planted = R"({"version":1,"receipts":{}})";
  const std::string path = dir_.Write("data/db/host-transition-receipts.json", planted, 0600);
  // chmod sets the mode exactly, whereas the umask can strip bits from a mode given at file
  // creation. 0660 adds write access for the group, which is what the ownership check refuses.
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  for (const char* method :
       {"prepare_host_transition", "query_host_transition", "restore_host_transition"}) {
    auto refused = Call(method, PrepareRequest());
    ASSERT_FALSE(refused.ok()) << method;
    EXPECT_EQ(refused.error->Message(), "read host transition receipts: " + path +
                                            " can be written by users other than its owner "
                                            "(mode 0660)");
  }
  EXPECT_EQ(requests_->existingHostTransitionCoordinator(), nullptr);
  // No plugin was stopped: without a store there is no coordinator to begin a preparation.
  EXPECT_TRUE(lifecycle_->Calls().empty());
  EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"), planted);
  const auto warned = records_->RecordsOf("host transition receipts refused");
  // Three requests were refused above, but only the first wrote the record.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(warned[0], "file"), path);
  EXPECT_THAT(AttrText(warned[0], "reason").value_or(""),
              ::testing::HasSubstr(path + " can be written by users other than its owner"));

  // Only the mode changes, not the content, so the opening that follows depends on the permissions
  // alone.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto opened = Call("query_host_transition", QueryRequest());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error->Message(), "host transition not found");
  EXPECT_NE(requests_->existingHostTransitionCoordinator(), nullptr);
  // Counts over the whole test: the successful opening added no further warning.
  EXPECT_EQ(records_->RecordsOf("host transition receipts refused").size(), 1u);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
