/*
 * Pins the inventory sync schema through its descriptors and then checks how the generated classes
 * behave on enums and oneofs. The first test fixes the order of messages and enums, the second
 * compares fields by full name and inspects the structure of the first message, and the third
 * parses, prints and sets real messages. The second test reads message 0 by position, so it relies
 * on the order that the first one checks.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "plugin-sdk/proto/registry/schema_test_support.h"
#include "proto/inventory/inventory_sync.pb.h"

namespace belmoric::sdkproto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr std::string_view kInventoryFile = "proto/inventory/inventory_sync.proto";

TEST(InventorySchemaTest, FileMessagesAndEnumsInOrder) {
  const auto* file = RegisteredFile(kInventoryFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "belmoric.inventory.v2");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  // The schema imports nothing, so its types resolve within the file itself.
  EXPECT_EQ(file->dependency_count(), 0);
  // The order matters beyond this check: InventorySectionUpdate has to stay first for the lookup
  // by index in the next test.
  EXPECT_THAT(MessageNames(*file), ElementsAre("belmoric.inventory.v2.InventorySectionUpdate",
                                               "belmoric.inventory.v2.SectionFresh",
                                               "belmoric.inventory.v2.SectionUnchanged",
                                               "belmoric.inventory.v2.SectionUnavailable",
                                               "belmoric.inventory.v2.CollectorResult",
                                               "belmoric.inventory.v2.InventoryManifest",
                                               "belmoric.inventory.v2.InventorySectionReport",
                                               "belmoric.inventory.v2.InventorySyncRequest",
                                               "belmoric.inventory.v2.InventorySectionRequest"));
  // Asserting the count first keeps the reads of enum 0 and enum 1 below within range.
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_THAT(
      EnumRows(*file->enum_type(0)),
      ElementsAre("SECTION_ERROR_CODE_UNSPECIFIED=0", "SECTION_ERROR_CODE_COLLECTOR_FAILED=1",
                  "SECTION_ERROR_CODE_COLLECTOR_TIMEOUT=2", "SECTION_ERROR_CODE_UNSUPPORTED=3",
                  "SECTION_ERROR_CODE_SNAPSHOT_UNAVAILABLE=4"));
  // Rows pair each name with its number. Senders and receivers exchange the number, so swapping
  // two values here would change the meaning of messages already stored or in flight.
  EXPECT_THAT(EnumRows(*file->enum_type(1)),
              ElementsAre("COLLECTOR_RUN_STATUS_UNSPECIFIED=0", "COLLECTOR_RUN_STATUS_SUCCESS=1",
                          "COLLECTOR_RUN_STATUS_FAILED=2", "COLLECTOR_RUN_STATUS_TIMEOUT=3",
                          "COLLECTOR_RUN_STATUS_SKIPPED=4"));
  EXPECT_EQ(file->enum_type(0)->full_name(), "belmoric.inventory.v2.SectionErrorCode");
  EXPECT_EQ(file->enum_type(1)->full_name(), "belmoric.inventory.v2.CollectorRunStatus");
}

TEST(InventorySchemaTest, FieldsOfEveryMessage) {
  const auto* file = RegisteredFile(kInventoryFile);
  ASSERT_NE(file, nullptr);
  // Rows add "oneof=state" for members of that oneof and "map" for map fields. The
  // collector_results row is written as two adjacent literals that the compiler joins into one
  // string, so no comma may be put between them.
  const struct {
    std::string_view message;
    std::vector<std::string> rows;
  } cases[] = {
      {"InventorySectionUpdate",
       {"1 contract_version contractVersion singular uint32", "2 section section singular string",
        "3 snapshot_epoch snapshotEpoch singular int64", "4 request_id requestId singular string",
        "5 fresh fresh singular belmoric.inventory.v2.SectionFresh oneof=state",
        "6 unchanged unchanged singular belmoric.inventory.v2.SectionUnchanged oneof=state",
        "7 unavailable unavailable singular belmoric.inventory.v2.SectionUnavailable oneof=state",
        "8 collector_results collectorResults repeated "
        "belmoric.inventory.v2.InventorySectionUpdate.CollectorResultsEntry map"}},
      {"SectionFresh",
       {"1 payload payload singular bytes", "2 content_hash contentHash singular string",
        "3 generation generation singular int64", "4 collected_at collectedAt singular int64",
        "5 volatile_payload volatilePayload singular bytes"}},
      {"SectionUnchanged",
       {"1 content_hash contentHash singular string", "2 generation generation singular int64",
        "3 collected_at collectedAt singular int64"}},
      {"SectionUnavailable",
       {"1 error_code errorCode singular belmoric.inventory.v2.SectionErrorCode",
        "2 error_message errorMessage singular string", "3 generation generation singular int64",
        "4 attempted_at attemptedAt singular int64"}},
      {"CollectorResult",
       {"1 status status singular belmoric.inventory.v2.CollectorRunStatus",
        "2 error_message errorMessage singular string", "3 collected_at collectedAt singular int64",
        "4 duration_ms durationMs singular int64"}},
      {"InventoryManifest",
       {"1 snapshot_epoch snapshotEpoch singular int64", "2 reported_at reportedAt singular int64",
        "3 sections sections repeated belmoric.inventory.v2.InventorySectionReport"}},
      {"InventorySectionReport",
       {"1 section section singular string", "2 generation generation singular int64",
        "3 content_hash contentHash singular string", "4 collected_at collectedAt singular int64"}},
      {"InventorySyncRequest",
       {"1 contract_version contractVersion singular uint32",
        "2 request_id requestId singular string", "3 requested_at requestedAt singular int64",
        "4 sections sections repeated belmoric.inventory.v2.InventorySectionRequest"}},
      {"InventorySectionRequest",
       {"1 section section singular string", "2 force_fresh forceFresh singular bool",
        "3 backend_hash backendHash singular string",
        "4 backend_generation backendGeneration singular int64"}},
      {"InventorySectionUpdate.CollectorResultsEntry",
       {"1 key key singular string",
        "2 value value singular belmoric.inventory.v2.CollectorResult"}},
  };
  for (const auto& c : cases) {
    // Searching the pool by full name also finds the nested CollectorResultsEntry, which
    // message_type(i) would not return.
    const auto* message =
        file->pool()->FindMessageTypeByName("belmoric.inventory.v2." + std::string(c.message));
    ASSERT_NE(message, nullptr) << c.message;
    EXPECT_THAT(FieldRows(*message), ElementsAreArray(c.rows)) << c.message;
  }
  // Index 0 is InventorySectionUpdate in declaration order. Moving another message ahead of it
  // would make the checks below examine the wrong type.
  const auto* update = file->message_type(0);
  // The single nested type is the entry generated for the collector_results map, as its map_entry
  // option confirms.
  ASSERT_EQ(update->nested_type_count(), 1);
  EXPECT_TRUE(update->nested_type(0)->options().map_entry());
  // real_oneof_decl_count leaves out the hidden oneofs of optional fields, so this counts just the
  // declared one. Its three members are fresh, unchanged and unavailable, fields 5 to 7.
  ASSERT_EQ(update->real_oneof_decl_count(), 1);
  EXPECT_EQ(update->oneof_decl(0)->field_count(), 3);
  // Starts at 1 to skip the update message checked above. With nine messages it covers indexes 1
  // to 8, and no nested types there means no map fields either.
  for (int i = 1; i < file->message_type_count(); ++i) {
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0) << i;
  }
}

// Proto3 enums are open: a number the schema does not list is kept in the field rather than
// rejected, so an older reader can still parse a message from a newer sender.
TEST(InventorySchemaTest, UnknownEnumNumbersPrintAsDecimal) {
  inventory::v2::CollectorResult result;
  // field 1 (status) = 9, a number the schema does not list
  ASSERT_TRUE(result.ParseFromString(std::string("\x08\x09", 2)));
  std::string text;
  // Text format prints the name of a known enum value and falls back to the number when there is
  // none. The fields left at their defaults are omitted, hence the single line "status: 9".
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(result, &text));
  EXPECT_EQ(text, "status: 9\n");
  EXPECT_EQ(inventory::v2::SectionErrorCode_Name(inventory::v2::SECTION_ERROR_CODE_UNSUPPORTED),
            "SECTION_ERROR_CODE_UNSUPPORTED");

  inventory::v2::InventorySectionUpdate update;
  // Calling the mutable accessor is what selects the oneof member; writing the generation
  // afterwards only fills it in. Selecting another member later would clear this one.
  update.mutable_unchanged()->set_generation(3);
  EXPECT_EQ(update.state_case(), inventory::v2::InventorySectionUpdate::kUnchanged);
  EXPECT_FALSE(update.has_fresh());
  // Reading an unselected member returns its default instance and leaves the oneof as it was. The
  // 0 seen here is therefore no sign of a real generation, so callers need to check state_case()
  // or has_fresh() first.
  EXPECT_EQ(update.fresh().generation(), 0);
}

}  // namespace
}  // namespace belmoric::sdkproto::testing
