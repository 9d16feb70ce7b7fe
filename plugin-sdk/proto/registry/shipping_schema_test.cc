/*
 * Pins the shipping schema: its messages, field numbers, names and types, the wire bytes of a
 * packed field, and the registration that makes it available. The structure test walks from the
 * registered file to each message and compares generated rows with literals, so an edit to the
 * schema has to be matched by an edit here. The other tests use the generated class and the
 * registration directly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin-sdk/proto/registry/register_schemas.h"
#include "plugin-sdk/proto/registry/schema_test_support.h"
#include "proto/shipping/shipping.pb.h"

namespace belmoric::sdkproto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kShippingFile = "proto/shipping/shipping.proto";

TEST(ShippingSchemaTest, FileMessagesAndFields) {
  const auto* file = RegisteredFile(kShippingFile);
  // Stops the test here, because the checks below dereference the file.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "shipping.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // The match is ordered and complete: a message that is added, dropped or moved in the schema
  // fails it.
  EXPECT_THAT(
      MessageNames(*file),
      ElementsAre("shipping.v1.ShipmentRequest", "shipping.v1.ShipmentResponse",
                  "shipping.v1.FailedEntry", "shipping.v1.BatchPayload", "shipping.v1.BatchEntry"));
  // Proto3 packs repeated numbers by default, hence "packed" on the id lists. Repeated messages
  // such as failed_ids cannot be packed and carry no mark.
  const struct {
    std::string_view message;
    std::vector<std::string> rows;
  } cases[] = {
      {"ShipmentRequest",
       {"1 agent_id agentId singular string", "2 unique_ids uniqueIds repeated uint64 packed",
        "3 compressed_payload compressedPayload singular bytes",
        "4 timestamp timestamp singular int64", "5 sdk_version sdkVersion singular string"}},
      {"ShipmentResponse",
       {"1 confirmed_ids confirmedIds repeated uint64 packed",
        "2 duplicate_ids duplicateIds repeated uint64 packed",
        "3 failed_ids failedIds repeated shipping.v1.FailedEntry",
        "4 backend_timestamp backendTimestamp singular int64"}},
      {"FailedEntry",
       {"1 unique_id uniqueId singular uint64", "2 error_code errorCode singular string",
        "3 error_message errorMessage singular string", "4 permanent permanent singular bool"}},
      {"BatchPayload", {"1 entries entries repeated shipping.v1.BatchEntry"}},
      {"BatchEntry",
       {"1 unique_id uniqueId singular uint64", "2 exchange exchange singular string",
        "3 topic topic singular string", "4 payload payload singular bytes",
        "5 created_at createdAt singular int64"}},
  };
  for (const auto& c : cases) {
    const auto* message =
        file->pool()->FindMessageTypeByName("shipping.v1." + std::string(c.message));
    ASSERT_NE(message, nullptr) << c.message;
    EXPECT_THAT(FieldRows(*message), ElementsAreArray(c.rows)) << c.message;
    // A map field would bring a nested entry type with it, so zero rules out maps as well as
    // nested messages.
    EXPECT_EQ(message->nested_type_count(), 0) << c.message;
  }
}

TEST(ShippingSchemaTest, RepeatedIdsArePackedOnTheWire) {
  ::shipping::v1::ShipmentResponse response;
  // The values cover both varint lengths. 1 fits in one byte; 300 is 2 * 128 + 44, so its low
  // seven bits come first as 0x2c with the continuation bit set, giving 0xac, and then 0x02. The
  // tag 0x0a is field 1 shifted left by three, plus wire type 2.
  response.add_confirmed_ids(1);
  response.add_confirmed_ids(300);
  // field 1, length-delimited, 3 bytes: 1, then 300 as a two-byte varint
  EXPECT_EQ(response.SerializeAsString(), std::string("\x0a\x03\x01\xac\x02", 5));
}

// Readiness is not checked before the first call, because the decoder belongs to the process and
// an earlier test in the same run may have made it through RegisteredFile.
TEST(ShippingSchemaTest, RegistrationMakesTheDecoderOnceAndCanBeRepeated) {
  ASSERT_TRUE(RegisterSchemas().has_value());
  EXPECT_TRUE(ShippingDecoderReady());
  EXPECT_TRUE(RegisterSchemas().has_value());
  EXPECT_TRUE(ShippingDecoderReady());
}

}  // namespace
}  // namespace belmoric::sdkproto::testing
