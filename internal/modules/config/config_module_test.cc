#include "internal/modules/config/config_module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/config.h"
#include "internal/configutil/client.h"
#include "internal/core/exchanges.h"
#include "internal/module/testing/module_testing.h"

namespace belmoric::config_module {
namespace {

using ::testing::HasSubstr;

const std::string kExchange(core::kConfigServiceExchange);

// Members are destroyed in reverse order of declaration, so the module goes first, ahead of the
// bus, the log capture and the scratch directory. The capture is likewise in place before the
// module is constructed.
class ConfigModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No main file: the store holds the built-in defaults.
    ASSERT_TRUE(config::LoadAgent(scratch_.File("belmoric.conf")));
    ASSERT_TRUE(bus_);
    ASSERT_TRUE(module_->StartWithVersion(base::Context::Background(), module_->Name(), bus_,
                                          nullptr, nullptr, "0.51.0.0"));
  }
  // One test stops the module itself, so a repeated Stop has to succeed as well.
  void TearDown() override { EXPECT_TRUE(module_->Stop()); }

  core::RpcReply Call(const std::string& method, const std::string& key,
                      const std::string& payload = "") {
    core::Metadata metadata;
    // An empty key leaves the header out altogether, so a case with "" tests a request without a
    // key, not one with an empty key.
    if (!key.empty()) metadata["X-Config-Key"] = key;
    return bus_->Request(kExchange, method, "tester", metadata, payload, std::chrono::seconds(5));
  }

  base::testing::TempDir scratch_;
  module::testing::LogCapture logs_;
  std::shared_ptr<core::MessageBus> bus_ = module::testing::NewTestBus();
  std::shared_ptr<configModule> module_ = std::make_shared<configModule>();
};

TEST_F(ConfigModuleTest, StoresTheAgentVersionAndAnswersGet) {
  auto version = Call("get", "agent.version");
  ASSERT_TRUE(version.ok()) << version.error->Message();
  // The reply is a YAML document, which is why the text ends with a line break; the number below
  // comes back as "30\n" for the same reason.
  EXPECT_EQ(version.payload, "0.51.0.0\n");
  EXPECT_EQ(version.metadata.at("content-type"), "application/yaml");

  auto heartbeat = Call("get", "agent.heartbeat_interval_seconds");
  ASSERT_TRUE(heartbeat.ok());
  EXPECT_EQ(heartbeat.payload, "30\n");

  std::int64_t seconds = 0;
  // The client helper decodes the YAML reply into the type of its target, so "30\n" arrives as the
  // integer 30.
  ASSERT_TRUE(configutil::Get(base::Context::Background(), bus_, "agent.heartbeat_interval_seconds",
                              &seconds));
  EXPECT_EQ(seconds, 30);
}

TEST_F(ConfigModuleTest, SetStoresAnyShapeAndNullFallsBackToLowerLayers) {
  // The YAML types survive storage: "a" is kept as a string and 2 as a number, and reading the key
  // back gives the same text that was sent.
  ASSERT_TRUE(Call("set", "custom.list", "- a\n- 2\n").ok());
  EXPECT_EQ(config::Get("custom.list"), nlohmann::json::array({"a", 2}));
  EXPECT_EQ(Call("get", "custom.list").payload, "- a\n- 2\n");

  auto set = Call("set", "agent.heartbeat_interval_seconds", "45");
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.payload, "");
  EXPECT_EQ(set.metadata.at("content-type"), "application/yaml");
  EXPECT_EQ(config::Get("agent.heartbeat_interval_seconds"), nlohmann::json(45));

  // Null takes away the run-time value 45 set above, so the built-in default of 30 shows through
  // again.
  ASSERT_TRUE(Call("set", "agent.heartbeat_interval_seconds", "null").ok());
  EXPECT_EQ(config::Get("agent.heartbeat_interval_seconds"), nlohmann::json(30));
}

TEST_F(ConfigModuleTest, DeleteRemovesTheKey) {
  ASSERT_TRUE(Call("set", "custom.value", "x").ok());
  auto removed = Call("delete", "custom.value");
  ASSERT_TRUE(removed.ok()) << removed.error->Message();
  EXPECT_EQ(removed.metadata.at("content-type"), "application/yaml");
  // This key has no default underneath, so after the delete the store has no value for it, unlike
  // the heartbeat interval above, which falls back.
  EXPECT_FALSE(config::Get("custom.value"));
}

TEST_F(ConfigModuleTest, RefusalsReachTheRequesterWithTheirTexts) {
  struct Case {
    std::string method, key, payload, want;
  };
  // This prefix is added on the way through the bus: the test that calls the handler directly gets
  // its error text without it.
  const std::string prefix = "RPC error from exchange='config.v1.service' method='";
  // The two "frobnicate" rows pin the order of the checks: without a key the answer is "invalid
  // input", and only with a key is the method reported as unknown. The "set" row shows that an
  // empty payload is refused, whereas the text "null" is accepted as a value.
  const Case cases[] = {
      {"get", "no.such.key", "", prefix + "get': config key not found"},
      {"get", "", "", prefix + "get': invalid input"},
      {"frobnicate", "", "", prefix + "frobnicate': invalid input"},
      {"frobnicate", "a.b", "", prefix + "frobnicate': unknown method: frobnicate"},
      {"set", "a.b", "", prefix + "set': invalid input"},
      {"delete", "no.such.key", "",
       prefix + "delete': internal error: failed to delete key 'no.such.key': config key "
                "'no.such.key' not found"},
  };
  for (const auto& c : cases) {
    auto reply = Call(c.method, c.key, c.payload);
    ASSERT_FALSE(reply.ok()) << c.method << " " << c.key;
    EXPECT_EQ(reply.error->Message(), c.want);
    EXPECT_EQ(reply.metadata.at("__rpc_error_source"), "handler");
  }

  // The list is left unclosed, so parsing fails. Only the text up to "yaml: " is compared, which
  // leaves the parser's own wording open, and the key must remain unset.
  auto bad_yaml = Call("set", "a.b", "key: [unclosed");
  ASSERT_FALSE(bad_yaml.ok());
  EXPECT_THAT(bad_yaml.error->Message(),
              HasSubstr("set': invalid input: failed to unmarshal payload for key 'a.b': yaml: "));
  EXPECT_FALSE(config::Get("a.b"));
}

TEST_F(ConfigModuleTest, TheRepositoryTrustAnchorCannotBeChangedOverTheBus) {
  const std::string prefix = "RPC error from exchange='config.v1.service' method='";
  for (const std::string key : {"agent.plugin_repo_public_key", "agent.plugin_repo_ca_file"}) {
    // Writes straight to the store, where the refusal does not apply. This gives both keys a known
    // value, so a change made by "set" or "delete" would show in the comparison below.
    ASSERT_TRUE(config::Set(key, "from the main file"));
    for (const std::string method : {"set", "delete"}) {
      auto reply = Call(method, key, "forged");
      ASSERT_FALSE(reply.ok()) << method << " " << key;
      EXPECT_EQ(reply.error->Message(),
                prefix + method + "': invalid input: configuration key '" + key +
                    "' is a trust anchor and is read from the main configuration file only");
      EXPECT_EQ(config::Get(key), nlohmann::json("from the main file")) << method;
    }
    EXPECT_TRUE(Call("get", key).ok()) << "reading stays allowed";
  }
  // Four requests are refused, two keys by two methods, but this text is expected only twice, in
  // line with the two "set" requests.
  EXPECT_EQ(logs_.Records("config set request refused for a trust anchor").size(), 2u);
}

TEST_F(ConfigModuleTest, HandlerRefusesAnotherExchange) {
  // The handler is called directly because the bus hands it requests for the exchange it was
  // served on, so this check could not be reached by an ordinary request.
  auto reply = handleRpcRequest(logging::NewModuleLogger("test"), "other.v1.service", "get",
                                "tester", {{"X-Config-Key", "a"}}, "");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error->Message(),
            "handler received request for unexpected exchange: other.v1.service");
}

TEST_F(ConfigModuleTest, ServiceKeepsAnsweringAfterStop) {
  ASSERT_TRUE(module_->Stop());
  // Stop waits for the watcher, so its message is already logged when Stop returns and no waiting
  // check is needed.
  EXPECT_TRUE(logs_.Has("stop signal received"));
  EXPECT_TRUE(Call("get", "agent.version").ok());
}

TEST(ConfigModuleStartTest, PlainStartStoresUnknownAndWatcherEndsWithContext) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  module::testing::LogCapture logs;
  auto bus = module::testing::NewTestBus();
  configModule module;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ASSERT_TRUE(module.Start(ctx, module.Name(), bus, nullptr, nullptr));
  EXPECT_EQ(config::Get("agent.version"), nlohmann::json("unknown"));

  cancel();
  // Cancelling does not wait for the watcher, which logs from its own task, so the test has to
  // wait for the message. The Stop that follows must succeed although the watcher may have ended
  // by then.
  EXPECT_TRUE(logs.WaitFor("context cancelled, stop initiated externally"));
  ASSERT_TRUE(module.Stop());

  // Setting a plugin version only writes to the store, so it works on a module that has already
  // stopped.
  ASSERT_TRUE(module.SetPluginVersion("database", "1.2.3"));
  EXPECT_EQ(config::Get("plugins.database.version"), nlohmann::json("1.2.3"));
}

TEST(ConfigModuleStartTest, ServeFailureIsReported) {
  base::testing::TempDir scratch;
  ASSERT_TRUE(config::LoadAgent(scratch.File("belmoric.conf")));
  auto bus = module::testing::NewTestBus();
  // A subscriber first makes the exchange publish/subscribe, so it cannot be served.
  auto subscriber = bus->Subscribe(kExchange, {});
  ASSERT_TRUE(subscriber);
  configModule module;
  // No Stop follows, because the start fails in serve before the watcher is begun and the
  // destructor then finds no task to wait for.
  auto started = module.StartWithVersion(base::Context::Background(), module.Name(), bus, nullptr,
                                         nullptr, "1");
  ASSERT_FALSE(started);
  // The module's own words come first and the cause reported by the bus follows after the colon.
  EXPECT_THAT(started.error().Message(),
              HasSubstr("failed to serve config RPC handler: operation requires pattern 'reqrep'"));
}

}  // namespace
}  // namespace belmoric::config_module
