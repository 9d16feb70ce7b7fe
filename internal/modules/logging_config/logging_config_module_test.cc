/*
 * Checks the level rules directly and then the module from ready event to announcement. The
 * fixture joins a test bus, a fake store, a component filter and a recorder of log records. A
 * typical test puts a document in the store, calls Ready to send one ready event and wait for a
 * named log record, then looks at the filter's levels and the "logging_changed" events. The log
 * messages serve as synchronisation points, so rewording one in the module makes the tests here
 * that wait for it time out.
 */
#include "internal/modules/logging_config/logging_config_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/core/exchanges.h"
#include "internal/logging/component_filter.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/module/testing/module_testing.h"
#include "tests/fakedb/fake_db.h"
#include "tests/fakedb/raw_event_bus.h"

namespace belmoric::logging_config {
namespace {

using logging::testing::AttrText;

TEST(LogLevelsTest, ValidationTexts) {
  struct Case {
    LogLevelsConfig config;
    std::string error;
  };
  // " TRACE " and "Debug" pass because validation normalises a copy of the name. In the last case
  // "a" is valid, so the error names "b".
  const Case cases[] = {
      {{.GlobalLevel = " TRACE "}, ""},
      {{.GlobalLevel = "", .Components = {{"agent-core:*", "Debug"}}}, ""},
      {{.GlobalLevel = "warning"},
       R"(invalid global_level: "warning", must be one of: trace, debug, info, warn, error)"},
      {{.Components = {{"", "info"}}}, "component name cannot be empty"},
      {{.Components = {{"a", ""}}}, R"(log level for component "a" cannot be empty)"},
      {{.Components = {{"a", "info"}, {"b", "warning"}}},
       R"(invalid level "warning" for component "b", must be one of: trace, debug, info, warn, )"
       R"(error)"},
  };
  for (const Case& c : cases) {
    auto valid = ValidateLogLevelsConfig(&c.config);
    // An empty expected error marks a record that must be accepted.
    if (c.error.empty()) {
      EXPECT_TRUE(valid) << valid.error().Message();
    } else {
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().Message(), c.error);
    }
  }
  EXPECT_EQ(ValidateLogLevelsConfig(nullptr).error().Message(), "config is nil");
  EXPECT_EQ(NormalizeLogLevel("\t WARN \n"), "warn");
  // A number is not converted to a string; the decoder reports the mismatch with the member's
  // name.
  auto mismatch = DecodeLogLevelsConfig(R"({"global_level":5})");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "json: cannot unmarshal number into Go struct field LogLevelsConfig.global_level of "
            "type string");
}

// The module on the real bus with the fake store, the logging chain filtering into a recorder,
// and a plugin's view of "agent.v1.internal".
class LoggingConfigModuleTest : public ::testing::Test {
 protected:
  // The order matters: the filter is installed, the store served and the event subscription made
  // before the module starts, so no early announcement is missed.
  void SetUp() override {
    dir_.Write("belmoric.conf", "");
    ASSERT_TRUE(config::LoadAgent(dir_.File("belmoric.conf")));
    logging::Config settings;
    // The tests take info as the starting level, so a global level still at info afterwards means
    // that no other one was applied.
    settings.Level = "info";
    filter_ = logging::NewComponentFilterHandler(records_, settings);
    logging::SetGlobalFilterHandler(filter_);
    ASSERT_TRUE(db_->Serve(*bus_));
    events_ = *bus_->Subscribe(std::string(core::kAgentInternalExchange), {"logging_changed"});
    ASSERT_TRUE(module_.Start(base::Context::Background(), module_.Name(), bus_, nullptr, nullptr));
  }
  void TearDown() override {
    db_->Stop();
    // Also holds for tests that have already stopped the module, since Stop may be repeated. The
    // filter is uninstalled only after that, when the module no longer handles events.
    EXPECT_TRUE(module_.Stop());
    logging::SetGlobalFilterHandler(nullptr);
  }

  // A version of 0 leaves that side of the row empty. PutDocument(doc, 4) fills the applied side
  // alone, and PutDocument(doc, 0, 3) the stored side alone.
  void PutDocument(std::string document, std::uint64_t applied, std::uint64_t stored = 0) {
    db_->PutRow({.ConfigType = "agent.log-levels",
                 .StoredConfig = stored ? document : "",
                 .StoredVersion = stored,
                 .AppliedConfig = applied ? document : "",
                 .AppliedVersion = applied});
  }
  // One ready event, handled to its end.
  void Ready(std::string_view last_record) {
    // Counts matching records instead of looking for one, because a test may call Ready several
    // times with the same message. With one such record already there, the wait ends when a second
    // appears. The message has to be one that the module logs after the effects under test;
    // "persisted log config applied" comes after the broadcast.
    auto count = [&](const std::vector<logging::Record>& records) {
      return std::ranges::count_if(records,
                                   [&](const auto& r) { return r.message == last_record; });
    };
    const auto before = count(records_->Records());
    ASSERT_TRUE(db_->PublishReady(*bus_));
    ASSERT_TRUE(records_->WaitUntil([&](const auto& records) { return count(records) > before; }));
  }
  std::string NextEvent() {
    // Waits at most ten seconds. A timeout gives "", which matches no expected payload, so the
    // calling test fails instead of hanging.
    auto frame = module::testing::NextFrame(*events_, std::chrono::seconds(10));
    if (!frame) return "";
    EXPECT_EQ(frame->envelope.source(), kModuleName);
    return frame->envelope.payload();
  }

  base::testing::TempDir dir_;
  const std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  std::shared_ptr<logging::ComponentFilterHandler> filter_;
  logging::testing::ScopedDefaultLogger installed_{records_};
  const std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  const std::shared_ptr<fakedb::FakeDB> db_ = fakedb::FakeDB::New();
  bus::socket::SocketPtr events_;
  // Declared last: its constructor creates the module's logger, which needs installed_ in place,
  // and it is destroyed before the bus and the recorder.
  LoggingConfigModule module_;
};

TEST_F(LoggingConfigModuleTest, NoDocumentChangesNothing) {
  Ready("no persisted log config found, using defaults");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);
  // Without a document the load returns before ApplyLogLevelsConfig, so even the initial
  // announcement is not made.
  EXPECT_TRUE(module::testing::NothingQueued(*events_));
}

TEST_F(LoggingConfigModuleTest, StoredDocumentWithTraceIsAppliedAndAnnouncedOnce) {
  // Only the stored side is filled, so version 3 is used for want of an applied one. The spaces
  // and capitals check that levels are normalised when applied, not just when validated.
  PutDocument(R"({"global_level":" TRACE ","components":{"agent-core:scheduler":"Debug"}})", 0, 3);
  Ready("persisted log config applied");
  EXPECT_EQ(AttrText(records_->RecordsOf("persisted log config applied")[0], "version"), "3");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelTrace);
  EXPECT_EQ(filter_->ComponentLevels()->at("agent-core:scheduler"), logging::kLevelDebug);
  // The line names the component that changed and its new level beside the module's own
  // component (the text output writes the last value of a repeated key).
  const auto updated = records_->RecordsOf("updating component log level");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0].level, logging::kLevelInfo);
  EXPECT_EQ(AttrText(updated[0], "target_component"), "agent-core:scheduler");
  EXPECT_EQ(AttrText(updated[0], "level"), "debug");
  EXPECT_EQ(AttrText(updated[0], "component"), std::string(kModuleName));
  EXPECT_EQ(NextEvent(), R"({"has_trace":true})");

  // Applied again at the next ready event, with no second announcement.
  Ready("persisted log config applied");
  // Two records show that the levels were set again, although the unchanged trace state kept the
  // second load from publishing.
  EXPECT_EQ(records_->RecordsOf("updating global log level").size(), 2u);
  EXPECT_TRUE(module::testing::NothingQueued(*events_));

  // A flip of the trace state is announced.
  PutDocument(R"({"global_level":"debug"})", 4);
  Ready("persisted log config applied");
  EXPECT_EQ(NextEvent(), R"({"has_trace":false})");
}

// A read that the store refused while it started is not given up: the next ready event reads the
// levels and applies them.
TEST_F(LoggingConfigModuleTest, LevelsUnreadWhileTheStoreStartsAreReadAtTheNextReady) {
  PutDocument(R"({"global_level":"debug"})", 2);
  // The ready event still arrives and is accepted; it is the read behind it that fails, so no
  // level changes and nothing is announced.
  db_->Refuse("get_config", "database is starting");
  Ready("persisted logging configuration load failure details");
  EXPECT_TRUE(records_->Has("persisted logging configuration unavailable"));
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);
  EXPECT_TRUE(module::testing::NothingQueued(*events_));

  db_->Heal("get_config");
  Ready("persisted log config applied");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelDebug);
  // Announced although no trace level was ever set, because this is the first load that got as far
  // as the broadcast.
  EXPECT_EQ(NextEvent(), R"({"has_trace":false})");
}

TEST_F(LoggingConfigModuleTest, InvalidDocumentIsNotAppliedAtAll) {
  // The global level and "a" are valid on their own. The bad level of "b" must keep them from
  // being applied as well.
  PutDocument(R"({"global_level":"debug","components":{"a":"info","b":"warning"}})", 2);
  Ready("persisted logging configuration load failure details");
  EXPECT_TRUE(records_->Has("persisted logging configuration unavailable"));
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);
  EXPECT_TRUE(filter_->ComponentLevels()->empty());
  EXPECT_THAT(AttrText(records_->RecordsOf("persisted logging configuration load failure "
                                           "details")[0],
                       "error")
                  .value_or(""),
              ::testing::StartsWith("persisted config validation failed: invalid level"));
  EXPECT_TRUE(module::testing::NothingQueued(*events_));
}

TEST_F(LoggingConfigModuleTest, LocalOverrideReplacesTheDocument) {
  // The document asks for trace and a component level. Neither may show up in the filter or in the
  // announcement, since the local settings replace the document instead of adding to it.
  PutDocument(R"({"global_level":"trace","components":{"a":"debug"},"allow_local_overrides":true})",
              5);
  Ready("persisted log config applied");
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);
  EXPECT_TRUE(filter_->ComponentLevels()->empty());
  EXPECT_EQ(NextEvent(), R"({"has_trace":false})");
}

TEST_F(LoggingConfigModuleTest, OnlyTheDatabasePluginLoads) {
  PutDocument(R"({"global_level":"debug"})", 1);
  // This topic shares the beginning "ready.database" with the wanted one, so it reaches the module
  // and has to be turned away by the topic check.
  ASSERT_TRUE(bus_->Publish(std::string(core::kPluginEventExchange),
                            "ready.database-proxy.Ab12Cd34", "database-proxy.Ab12Cd34", {}, ""));
  ASSERT_TRUE(records_->WaitFor("ready event of another plugin ignored"));
  // The event was ignored before any read, not after one that found nothing.
  EXPECT_TRUE(db_->Requests().empty());
  // While "modify_log_level" changes levels too, a load compares against the last announcement.
  ASSERT_TRUE(logging::UpdateComponentLevel("x", "trace"));
  Ready("persisted log config applied");
  EXPECT_EQ(NextEvent(), R"({"has_trace":true})");
  // Both calls succeed, but the shutdown runs once, as the single "stopped" record shows.
  EXPECT_TRUE(module_.Stop());
  EXPECT_TRUE(module_.Stop());
  EXPECT_EQ(records_->RecordsOf("logging config module stopped").size(), 1u);
}

TEST_F(LoggingConfigModuleTest, MalformedReadyFramesAreRejectedAndTheNextOneLoads) {
  PutDocument(R"({"global_level":"debug"})", 1);
  // The raw bus lets the test hand the module frames byte by byte, including ones that are not
  // valid events. A second module is started on it; the fixture's own stays on bus_.
  auto raw = std::make_shared<fakedb::RawEventBus>(bus_, std::string(core::kPluginEventExchange));
  LoggingConfigModule module;
  ASSERT_TRUE(module.Start(base::Context::Background(), module.Name(), raw, nullptr, nullptr));

  const std::string no_separator = "ready.database.Ab12Cd34";
  ASSERT_TRUE(raw->SendRaw(no_separator));
  ASSERT_TRUE(records_->WaitFor("database ready event rejected"));
  const auto rejected = records_->RecordsOf("database ready event rejected")[0];
  EXPECT_EQ(rejected.level, logging::kLevelWarn);
  EXPECT_EQ(AttrText(rejected, "reason"),
            "ready event did not contain the required topic separator");
  EXPECT_EQ(AttrText(rejected, "action"),
            "event was discarded; database readiness will be retried on the next event");
  EXPECT_EQ(AttrText(rejected, "raw_len"), std::to_string(no_separator.size()));

  // The newline gets this frame past the separator check, and the bytes after it then fail to
  // parse as an envelope, which reaches the second rejection.
  ASSERT_TRUE(raw->SendRaw(no_separator + "\n\xff\xff"));
  ASSERT_TRUE(records_->WaitFor("failed to parse ready event"));
  EXPECT_TRUE(db_->Requests().empty());
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelInfo);

  // The same topic with a proper envelope loads the document, so the two rejected frames have not
  // ended the listening.
  ASSERT_TRUE(raw->SendEvent(no_separator, "database.Ab12Cd34", ""));
  ASSERT_TRUE(records_->WaitFor("persisted log config applied"));
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelDebug);
  EXPECT_EQ(NextEvent(), R"({"has_trace":false})");
  EXPECT_TRUE(module.Stop());
}

// "modify_log_level" may change levels while a load applies a document: neither loses the other's
// entries.
TEST_F(LoggingConfigModuleTest, LevelChangesDuringLoadsAreKept) {
  // The document and the thread write different component names, so each final level has one
  // possible value, whatever the interleaving.
  PutDocument(R"({"global_level":"debug","components":{"doc-a":"warn","doc-b":"error"}})", 1);
  constexpr int kLive = 200;
  // Runs alongside the first two loads, so updates from both sides can overlap.
  std::thread live([] {
    for (int i = 0; i < kLive; ++i)
      EXPECT_TRUE(logging::UpdateComponentLevel("live-" + std::to_string(i), "trace"));
  });
  Ready("persisted log config applied");
  Ready("persisted log config applied");
  // Joined before the third load, which therefore sees the trace levels for certain and leaves
  // true as the last announced state.
  live.join();
  Ready("persisted log config applied");

  const auto levels = filter_->ComponentLevels();
  EXPECT_EQ(levels->at("doc-a"), logging::kLevelWarn);
  EXPECT_EQ(levels->at("doc-b"), logging::kLevelError);
  // A missing name would make at() throw, so a lost entry fails the test as surely as a wrong
  // level.
  for (int i = 0; i < kLive; ++i)
    EXPECT_EQ(levels->at("live-" + std::to_string(i)), logging::kLevelTrace) << i;
  EXPECT_EQ(filter_->GlobalLevel(), logging::kLevelDebug);
  // The loads announce the trace state they saw: at most one flip, ending with the trace levels
  // set meanwhile.
  std::vector<std::string> announced;
  // No waiting is needed: each Ready returned after its load had published, so the announcements
  // are already queued.
  while (auto message = events_->TryRecv()) {
    auto frame = bus::v1::ParseFrame(*message);
    ASSERT_TRUE(frame);
    announced.push_back(frame->envelope.payload());
  }
  // If the first load already saw a trace level, a single true is sent. If it ran before the
  // thread's first update, it sends false and a later load sends true. No flip back can follow,
  // because loads do not remove the live entries.
  EXPECT_THAT(announced, ::testing::AnyOf(::testing::ElementsAre(R"({"has_trace":true})"),
                                          ::testing::ElementsAre(R"({"has_trace":false})",
                                                                 R"({"has_trace":true})")));
}

}  // namespace
}  // namespace belmoric::logging_config
