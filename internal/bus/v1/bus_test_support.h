/*
 * Gives tests a bus whose log records they can read back. SetUp installs the recording logger as
 * the process default and only then creates the bus, and TearDown undoes both in the opposite
 * order. Tests pick records with RecordsOf and read their attributes with AttrText.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/bus/v1/bus_v1.h"
#include "internal/bus/v1/envelope/envelope.h"
#include "internal/core/testing/fake_agent_config.h"
#include "internal/logging/logger.h"
#include "internal/logging/test_support.h"

namespace belmoric::bus::v1::testing {

using FakeAgentConfig = core::testing::FakeAgentConfig;

// A bus whose records are kept for the test to read.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::SetDefault(logging::Logger(records_));
    auto bus = NewBus(&config_);
    ASSERT_TRUE(bus) << bus.error().Message();
    bus_ = std::move(*bus);
  }
  void TearDown() override {
    // The bus goes first: its destructor runs Close, which logs, so the recording logger must
    // still be in place.
    bus_.reset();
    logging::SetDefault(previous_);
  }

  // Records with this message.
  std::vector<logging::Record> RecordsOf(std::string_view message) const {
    std::vector<logging::Record> found;
    for (auto& record : records_->Records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }

  // The first attribute with the key decides: an integer 5 gives "5", a type not tried here
  // "<other>", and no such key "<absent>".
  static std::string AttrText(const logging::Record& record, std::string_view key) {
    for (const auto& attr : record.attrs) {
      if (attr.key != key) continue;
      logging::Value value = attr.value.Resolve();
      if (auto* s = value.As<std::string>()) return *s;
      if (auto* i = value.As<std::int64_t>()) return std::to_string(*i);
      if (auto* u = value.As<std::uint64_t>()) return std::to_string(*u);
      if (auto* e = value.As<base::Error>()) return e->Message();
      return "<other>";
    }
    return "<absent>";
  }

  FakeAgentConfig config_{5};
  std::unique_ptr<Bus> bus_;
  std::shared_ptr<logging::testing::RecordingHandler> records_ =
      std::make_shared<logging::testing::RecordingHandler>();
  // Read while the fixture is constructed, before SetUp replaces the default.
  logging::Logger previous_ = logging::Default();
};

}  // namespace belmoric::bus::v1::testing
