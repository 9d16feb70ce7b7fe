/*
 * Runs the store against a test bus on which each test serves the database exchange with a handler
 * of its own. Serve has to come before the first store call; from then on a request is recorded
 * under `mu_` and answered, and SeenRequests copies the record for the checks. Time is simulated,
 * so five seconds pass only when a test advances the clock.
 */
#include "internal/configbridge/db_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::configbridge {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

core::RpcReply Answer(std::string payload) {
  return {std::move(payload), {}, std::nullopt};
}

struct Seen {
  std::string method;
  std::string source;
  core::Metadata metadata;
  std::string payload;
};

class DBStoreTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  // Serves the store's exchange with `reply`, keeping what each request carried.
  void Serve(std::function<core::RpcReply(const std::string& method)> reply) {
    ASSERT_TRUE(bus_->Serve(
        std::string(core::kDatabaseConfigExchange),
        [this, reply = std::move(reply)](const std::string&, const std::string& method,
                                         const std::string& source, const core::Metadata& metadata,
                                         const std::string& payload) {
          {
            // The lock ends before `reply` runs, since a handler that blocks there would keep
            // SeenRequests waiting too.
            base::MutexLock lock(mu_);
            seen_.push_back({method, source, metadata, payload});
          }
          return reply(method);
        }));
  }
  std::vector<Seen> SeenRequests() {
    base::MutexLock lock(mu_);
    return seen_;
  }

  // Touched by handlers, which the bus joins when it goes: so they go after it.
  base::Signal entered_, release_;
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<sdk::ConfigStore> store_ = NewDBStore(bus_, "agent-core:scheduler");
  base::Mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(DBStoreTest, EachOperationIsOneRequestUnderTheSourceWithoutMetadata) {
  Serve([](const std::string& method) {
    if (method == "get_config") {
      return Answer(R"({"entry":{"config_type":"agent.x","applied_version":4},"found":true})");
    }
    return Answer(R"({"success":true})");
  });
  auto entry = store_->Get("agent.x");
  ASSERT_TRUE(entry) << entry.error().Message();
  // Two checks, because a call can succeed and still find no entry.
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->AppliedVersion, 4u);
  ASSERT_TRUE(store_->SetRejected("agent.x", 7));

  auto seen = SeenRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "get_config");
  EXPECT_EQ(seen[0].source, "agent-core:scheduler");
  EXPECT_EQ(seen[0].payload, R"({"config_type":"agent.x"})");
  // The bus's own routing key is the only metadata a request carries.
  EXPECT_THAT(seen[0].metadata, ElementsAre(Pair("__rpc_method", "get_config")));
  EXPECT_EQ(seen[1].method, "set_rejected_config");
  EXPECT_EQ(seen[1].payload, R"({"config_type":"agent.x","version":7})");
}

TEST_F(DBStoreTest, AFailedRequestIsWrappedWithTheMethod) {
  // The text gains two prefixes on its way out: the bus names the exchange and method, then the
  // store puts the method in front. NewDBStore itself passes the error on unchanged.
  Serve([](const std::string&) { return core::RpcReply{{}, {}, base::Error("disk full")}; });
  auto cleared = store_->ClearStored("agent.x", 3);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().Message(),
            "clear_stored_config RPC: RPC error from exchange='database.v1.config' "
            "method='clear_stored_config': disk full");
}

TEST_F(DBStoreTest, ASilentStoreFailsAfterFiveSecondsWithoutARetry) {
  Serve([this](const std::string&) {
    entered_.Close();
    release_.Wait();
    return Answer(R"({"success":true})");
  });
  base::Result<> declared;
  std::jthread caller(
      [&] { declared = store_->Declare({.ConfigType = "agent.x", .Schema = "{}"}); });
  // The request has to be with the handler and its time-out pending on the clock before time
  // moves, or the steps below would not measure from the start of the wait.
  entered_.Wait();
  ASSERT_TRUE(clock().WaitForPending(1));
  Advance(std::chrono::seconds(4));
  // At 4 s of 5 the wait still stands; the next second reaches the limit exactly.
  EXPECT_EQ(clock().Pending(), 1u);
  Advance(std::chrono::seconds(1));
  caller.join();
  // Released only after the caller has returned, so that no reply can overtake the time-out. It
  // must still happen, as the bus joins its handlers when it goes.
  release_.Close();
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().Message(),
            "declare_config_type RPC: request to exchange='database.v1.config' "
            "method='declare_config_type' timed out after 5s");
  // A retry would have left a second record.
  EXPECT_EQ(SeenRequests().size(), 1u);
}

}  // namespace
}  // namespace belmoric::configbridge
