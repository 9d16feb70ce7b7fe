#include "internal/logging/drop_floor.h"

#include <gtest/gtest.h>

#include <limits>

#include "internal/logging/component_filter.h"
#include "internal/logging/log_interceptor.h"
#include "internal/logging/logger.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::logging {
namespace {

using testing::RecordingHandler;
using testing::ScopedDefaultLogger;

constexpr Level kNoFloor = std::numeric_limits<Level>::min();

// Component loggers refuse below the floor without building the record; everything the chain
// would still write or forward must get through.
TEST(DropFloorTest, ComponentLoggersSkipOnlyWhatTheChainWouldDrop) {
  auto outputs = std::make_shared<RecordingHandler>();
  Config config;
  config.Level = "info";
  auto filter = NewComponentFilterHandler(outputs, config);
  auto slot = std::make_shared<LogForwarderSlot>();
  {
    ScopedDefaultLogger installed(std::make_shared<const LogInterceptor>(filter, slot, false));
    EXPECT_EQ(DropFloor(), kLevelInfo);
    const Logger x = NewModuleLogger("agent-core:x");
    const Logger y = NewModuleLogger("agent-core:y");
    int computed = 0;
    x.Debug("hidden", LazyAttr("detail", [&] {
              ++computed;
              return Value(1);
            }));
    EXPECT_FALSE(x.Enabled(kLevelDebug));
    EXPECT_EQ(computed, 0);

    filter->UpdateComponentLevel("agent-core:x", kLevelDebug);
    EXPECT_EQ(DropFloor(), kLevelDebug);
    x.Debug("shown");
    // The call's own "module" attribute decides the component: the floor must let it through.
    y.Debug("judged as x", "module", "agent-core:x");
    y.Debug("judged as y");
    EXPECT_TRUE(outputs->Has("shown"));
    EXPECT_TRUE(outputs->Has("judged as x"));
    EXPECT_FALSE(outputs->Has("judged as y"));

    filter->UpdateGlobalLevel(kLevelWarn);
    EXPECT_EQ(DropFloor(), kLevelDebug);
    filter->UpdateComponentLevel("agent-core:x", kLevelError);
    EXPECT_EQ(DropFloor(), kLevelWarn);
  }

  // With the master switch on, records the filter drops are still kept for forwarding.
  auto forwarding = std::make_shared<const LogInterceptor>(filter, slot, true);
  {
    ScopedDefaultLogger installed(forwarding);
    EXPECT_EQ(DropFloor(), kNoFloor);
    NewModuleLogger("agent-core:y").Debug("kept for forwarding");
    ASSERT_EQ(forwarding->BufferedEntries().size(), 1u);
    EXPECT_FALSE(outputs->Has("kept for forwarding"));

    forwarding->Shutdown();
    EXPECT_EQ(DropFloor(), kLevelWarn);
    forwarding->ClearShutdown();
    EXPECT_EQ(DropFloor(), kNoFloor);
  }

  // A chain of unknown shape has no floor.
  ScopedDefaultLogger plain(outputs);
  EXPECT_EQ(DropFloor(), kNoFloor);
}

}  // namespace
}  // namespace belmoric::logging
