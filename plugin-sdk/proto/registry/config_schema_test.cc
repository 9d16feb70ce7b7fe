/*
 * Pins the config sync schema by comparing the registered protobuf descriptors with literal
 * tables, then checks one encoded message byte by byte. The first test fixes the package, the
 * import, the message order and the enum numbers; the second looks up each message by full name
 * and compares its fields. A deliberate schema change therefore has to be made in the tables here
 * as well.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin-sdk/proto/registry/schema_test_support.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::sdkproto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kConfigFile = "proto/config/config_sync.proto";

TEST(ConfigSchemaTest, FileImportsInventoryAndDeclaresSixMessagesAndSyncResult) {
  // The null check has to be an ASSERT, because the lines below dereference the descriptor and an
  // EXPECT would carry on into a null pointer.
  const auto* file = RegisteredFile(kConfigFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "belmoric.config.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // The count is asserted before dependency(0) is read, since descriptor accessors need an index
  // in range.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "proto/inventory/inventory_sync.proto");
  // ElementsAre compares order as well as content, so moving a message within the proto fails here
  // even though the wire format stays the same.
  EXPECT_THAT(
      MessageNames(*file),
      ElementsAre("belmoric.config.v1.ConfigSyncPush", "belmoric.config.v1.ConfigSyncAck",
                  "belmoric.config.v1.ConfigTypeDeclaration",
                  "belmoric.config.v1.ConfigSyncManifest", "belmoric.config.v1.ConfigStateReport",
                  "belmoric.config.v1.ConfigSyncNoop"));
  ASSERT_EQ(file->enum_type_count(), 1);
  EXPECT_EQ(file->enum_type(0)->full_name(), "belmoric.config.v1.SyncResult");
  EXPECT_THAT(EnumRows(*file->enum_type(0)),
              ElementsAre("SYNC_RESULT_UNSPECIFIED=0", "SYNC_RESULT_APPLIED=1",
                          "SYNC_RESULT_REJECTED=2", "SYNC_RESULT_PARTIAL=3", "SYNC_RESULT_FAILED=4",
                          "SYNC_RESULT_NO_CHANGE=5", "SYNC_RESULT_STORED=6"));
}

TEST(ConfigSchemaTest, FieldsOfEveryMessage) {
  const auto* file = RegisteredFile(kConfigFile);
  ASSERT_NE(file, nullptr);
  // A row reads as field number, proto name, JSON name, label and type: "4 content_hash
  // contentHash singular string" is field 4. Renaming a field keeps the binary format but changes
  // its JSON name, and this table catches that too.
  const struct {
    std::string_view message;
    std::vector<std::string> rows;
  } cases[] = {
      {"ConfigSyncPush",
       {"1 config_type configType singular string", "2 version version singular uint64",
        "3 desired_config desiredConfig singular bytes",
        "4 content_hash contentHash singular string", "5 force force singular bool"}},
      {"ConfigSyncAck",
       {"1 config_type configType singular string", "2 version version singular uint64",
        "3 result result singular belmoric.config.v1.SyncResult",
        "4 actual_config actualConfig singular bytes", "5 actual_hash actualHash singular string",
        "6 error_message errorMessage singular string",
        "7 declaration_version declarationVersion singular string"}},
      {"ConfigTypeDeclaration",
       {"1 config_type configType singular string", "2 schema schema singular bytes",
        "3 version version singular string", "4 owner_plugin ownerPlugin singular string"}},
      {"ConfigSyncManifest",
       {"1 configs configs repeated belmoric.config.v1.ConfigStateReport",
        "2 timestamp timestamp singular int64",
        "3 declarations declarations repeated belmoric.config.v1.ConfigTypeDeclaration",
        "4 inventory inventory singular belmoric.inventory.v2.InventoryManifest",
        "5 contract_version contractVersion singular uint32",
        "6 declarations_hash declarationsHash singular string"}},
      {"ConfigStateReport",
       {"1 config_type configType singular string",
        "2 applied_version appliedVersion singular uint64",
        "3 applied_hash appliedHash singular string", "4 applied_at appliedAt singular int64",
        "5 stored_version storedVersion singular uint64",
        "6 stored_hash storedHash singular string", "7 stored_at storedAt singular int64",
        "8 rejected_version rejectedVersion singular uint64"}},
      {"ConfigSyncNoop",
       {"1 synced_types syncedTypes repeated string",
        "2 request_full_declarations requestFullDeclarations singular bool"}},
  };
  for (const auto& c : cases) {
    const auto* message =
        file->pool()->FindMessageTypeByName("belmoric.config.v1." + std::string(c.message));
    ASSERT_NE(message, nullptr) << c.message;
    // The message name is streamed into the failure text because the loop would otherwise not show
    // which case broke.
    EXPECT_THAT(FieldRows(*message), ElementsAreArray(c.rows)) << c.message;
    // Map fields generate a nested entry type, so zero nested types also rules out maps.
    EXPECT_EQ(message->nested_type_count(), 0) << c.message;
    // This count includes the hidden oneof that proto3 makes for an optional field, so zero rules
    // those out as well.
    EXPECT_EQ(message->oneof_decl_count(), 0) << c.message;
  }
}

// Proto3 scalars without presence are left off the wire at zero, so a receiver cannot tell version
// 0 from a version never set.
TEST(ConfigSchemaTest, ZeroScalarsAreNotEncoded) {
  config::v1::ConfigSyncAck ack;
  ack.set_config_type("a");
  ack.set_version(0);
  ack.set_result(config::v1::SYNC_RESULT_UNSPECIFIED);
  // Field 1 with wire type 2 gives the tag (1 << 3) | 2 = 0x0a, followed by length 1 and the
  // letter. The literal is split because "a" is a hex digit and would otherwise be read as part of
  // the \x01 escape.
  EXPECT_EQ(ack.SerializeAsString(), std::string("\x0a\x01"
                                                 "a",
                                                 3));
  EXPECT_EQ(config::v1::SyncResult_Name(config::v1::SYNC_RESULT_NO_CHANGE),
            "SYNC_RESULT_NO_CHANGE");
}

}  // namespace
}  // namespace belmoric::sdkproto::testing
