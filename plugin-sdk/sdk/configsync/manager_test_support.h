/*
 * Shared ground for tests of the configuration manager: sample documents, a builder for push
 * messages and a fixture that wires a Manager to in-memory doubles. A test takes a manager from
 * the fixture, plays a push through the bus and then reads what the bus, the store and the log
 * recorded.
 */
#pragma once

#include <memory>
#include <string>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/testing/recording_handler.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "plugin-sdk/sdk/configsync/manager.h"
#include "plugin-sdk/sdk/configsync/testing/fake_handler.h"
#include "plugin-sdk/sdk/configsync/testing/fake_store.h"
#include "plugin-sdk/sdk/configsync/testing/recording_bus.h"

namespace belmoric::configsync {

inline constexpr std::string_view kType = "agent.x";
inline constexpr std::string_view kDoc = R"({"a":1})";
inline constexpr std::string_view kReportOnlySchema = R"({"x-management-mode":"report_only"})";

inline std::string HashOf(std::string_view document) {
  return ComputeHash(document).value();
}

// The hash is a separate argument, not derived from the document, so a test can also send a pair
// that doesn't match.
inline config::v1::ConfigSyncPush Push(std::string_view type, std::uint64_t version,
                                       std::string_view document, std::string_view hash,
                                       bool force = false) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(std::string(type));
  push.set_version(version);
  push.set_desired_config(std::string(document));
  push.set_content_hash(std::string(hash));
  push.set_force(force);
  return push;
}

// An engine over a recording bus, a fake store and a recording log, on a simulated clock.
class EngineFixture : protected base::testing::SimulatedTime {
 protected:
  std::shared_ptr<Manager> MakeManager(bool with_store = true) {
    // One FakeStore fills both store parameters, as it implements Store and DeclarationStore;
    // without a store both are null.
    return Manager::NewManager(bus, with_store ? store : nullptr, with_store ? store : nullptr,
                               logging::Logger(records), "1.2.3");
  }

  std::shared_ptr<testing::RecordingBus> bus = std::make_shared<testing::RecordingBus>();
  std::shared_ptr<testing::FakeStore> store = std::make_shared<testing::FakeStore>();
  std::shared_ptr<logging::testing::RecordingHandler> records =
      std::make_shared<logging::testing::RecordingHandler>();
};

}  // namespace belmoric::configsync
