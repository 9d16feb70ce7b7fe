/*
 * Pins the db.v1 schema through protobuf descriptors alone, without building any db.v1 message.
 * One test fixes the file's package, import and ordered list of top-level messages; the other
 * compares the fields of those messages and of the entry types generated for map fields. Both
 * start from the same registered file, and the second searches its descriptor pool by full name.
 * Adding, renaming or renumbering a field in the proto needs a matching edit in the table.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "plugin-sdk/proto/registry/schema_test_support.h"

namespace belmoric::sdkproto::testing {
namespace {

using ::testing::ElementsAreArray;

constexpr std::string_view kDbFile = "proto/db/db.proto";

TEST(DbSchemaTest, FileImportsStructAndDeclaresTwentyThreeMessages) {
  const auto* file = RegisteredFile(kDbFile);
  // Stops the test on a missing file, as each later check reads through this pointer.
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "db.v1");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/struct.proto");
  // With no enums and no services, the file holds plain data types; adding either one to it fails
  // here.
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  // The expected names are listed in declaration order, because the comparison below is ordered.
  std::vector<std::string> expected;
  for (const char* name : {"ColumnDefinition",
                           "TableSchema",
                           "RegisterSchemaRequest",
                           "RegisterSchemaResponse",
                           "Filter",
                           "RecordData",
                           "QueryRequest",
                           "ResultRow",
                           "QueryResponse",
                           "CreateRequest",
                           "CreateResponse",
                           "UpdateRequest",
                           "UpdateResponse",
                           "DeleteRequest",
                           "DeleteResponse",
                           "UpsertRequest",
                           "UpsertResponse",
                           "BeginTransactionRequest",
                           "BeginTransactionResponse",
                           "CommitTransactionRequest",
                           "CommitTransactionResponse",
                           "RollbackTransactionRequest",
                           "RollbackTransactionResponse"}) {
    // The prefix is wrapped in std::string because two character pointers cannot be added.
    // "Filter" becomes "db.v1.Filter", the form in which the names are compared.
    expected.push_back(std::string("db.v1.") + name);
  }
  // Length and order both count. The generated map entry types are absent from the expected list
  // because they are nested inside their messages, so the next test has to reach them by dotted
  // name.
  EXPECT_THAT(MessageNames(*file), ElementsAreArray(expected));
}

TEST(DbSchemaTest, FieldsOfEveryMessage) {
  const auto* file = RegisteredFile(kDbFile);
  ASSERT_NE(file, nullptr);
  // Shared tail for the rows whose type comes from the imported struct.proto: "3 value value
  // singular " + value ends in google.protobuf.Value.
  const std::string value = "google.protobuf.Value";
  // Rows give number, proto name, JSON name, label and type. A map field shows up as a repeated
  // field of its generated entry type with "map" at the end, which is how it is described and
  // encoded. An empty list, as for BeginTransactionRequest, matches only a message with no fields,
  // so adding one there fails too.
  const struct {
    std::string_view message;
    std::vector<std::string> rows;
  } cases[] = {
      {"ColumnDefinition",
       {"1 name name singular string", "2 type type singular string",
        "3 primary_key primaryKey singular bool", "4 unique unique singular bool",
        "5 index index singular bool", "6 default_value defaultValue singular string",
        "7 not_null notNull singular bool"}},
      {"TableSchema",
       {"1 table_name tableName singular string",
        "2 columns columns repeated db.v1.ColumnDefinition"}},
      {"RegisterSchemaRequest", {"1 schemas schemas repeated db.v1.TableSchema"}},
      {"RegisterSchemaResponse",
       {"1 results results repeated db.v1.RegisterSchemaResponse.ResultsEntry map"}},
      {"RegisterSchemaResponse.ResultsEntry",
       {"1 key key singular string", "2 value value singular string"}},
      {"Filter",
       {"1 field field singular string", "2 operator operator singular string",
        "3 value value singular " + value}},
      {"RecordData", {"1 fields fields repeated db.v1.RecordData.FieldsEntry map"}},
      {"RecordData.FieldsEntry", {"1 key key singular string", "2 value value singular " + value}},
      {"QueryRequest",
       {"1 table_name tableName singular string", "2 select_fields selectFields repeated string",
        "3 filters filters repeated db.v1.Filter", "4 limit limit singular int32",
        "5 offset offset singular int32", "6 order_by orderBy singular string",
        "7 transaction_id transactionId singular string"}},
      {"ResultRow", {"1 fields fields repeated db.v1.ResultRow.FieldsEntry map"}},
      {"ResultRow.FieldsEntry", {"1 key key singular string", "2 value value singular " + value}},
      {"QueryResponse",
       {"1 rows rows repeated db.v1.ResultRow", "2 error_message errorMessage singular string"}},
      {"CreateRequest",
       {"1 table_name tableName singular string", "2 data data singular db.v1.RecordData",
        "3 transaction_id transactionId singular string"}},
      {"CreateResponse",
       {"1 primary_key_value primaryKeyValue singular " + value,
        "2 error_message errorMessage singular string"}},
      {"UpdateRequest",
       {"1 table_name tableName singular string", "2 filters filters repeated db.v1.Filter",
        "3 data data singular db.v1.RecordData", "4 transaction_id transactionId singular string"}},
      {"UpdateResponse",
       {"1 rows_affected rowsAffected singular int64",
        "2 error_message errorMessage singular string"}},
      {"DeleteRequest",
       {"1 table_name tableName singular string", "2 filters filters repeated db.v1.Filter",
        "3 transaction_id transactionId singular string"}},
      {"DeleteResponse",
       {"1 rows_affected rowsAffected singular int64",
        "2 error_message errorMessage singular string"}},
      {"UpsertRequest",
       {"1 table_name tableName singular string", "2 data data singular db.v1.RecordData",
        "3 conflict_columns conflictColumns repeated string",
        "4 update_columns updateColumns repeated string",
        "5 transaction_id transactionId singular string"}},
      {"UpsertResponse",
       {"1 rows_affected rowsAffected singular int64",
        "2 error_message errorMessage singular string"}},
      {"BeginTransactionRequest", {}},
      {"BeginTransactionResponse",
       {"1 transaction_id transactionId singular string",
        "2 error_message errorMessage singular string"}},
      {"CommitTransactionRequest", {"1 transaction_id transactionId singular string"}},
      {"CommitTransactionResponse", {"1 error_message errorMessage singular string"}},
      {"RollbackTransactionRequest", {"1 transaction_id transactionId singular string"}},
      {"RollbackTransactionResponse", {"1 error_message errorMessage singular string"}},
  };
  for (const auto& c : cases) {
    // The name may contain a dot for a nested type: "RecordData.FieldsEntry" is looked up as
    // "db.v1.RecordData.FieldsEntry". A message missing from the table would go unchecked here, so
    // a new one has to be added to both tests.
    const auto* message = file->pool()->FindMessageTypeByName("db.v1." + std::string(c.message));
    ASSERT_NE(message, nullptr) << c.message;
    EXPECT_THAT(FieldRows(*message), ElementsAreArray(c.rows)) << c.message;
    // Proto3 optional fields count as hidden oneofs, so zero means the singular scalars carry no
    // presence. In QueryRequest, for instance, a limit of 0 and an unset limit look the same to
    // the receiver, and so do an empty and an absent transaction_id.
    EXPECT_EQ(message->oneof_decl_count(), 0) << c.message;
  }
  // Checks the entry types a second time because their rows alone prove little: an ordinary nested
  // message with fields key = 1 and value = 2 would produce the same rows.
  for (std::string_view entry :
       {"RegisterSchemaResponse.ResultsEntry", "RecordData.FieldsEntry", "ResultRow.FieldsEntry"}) {
    const auto* message = file->pool()->FindMessageTypeByName("db.v1." + std::string(entry));
    ASSERT_NE(message, nullptr);
    // The map_entry option is what marks the type as generated for a map field. Reading it needs
    // the full MessageOptions type, which comes from descriptor.pb.h.
    EXPECT_TRUE(message->options().map_entry()) << entry;
  }
}

}  // namespace
}  // namespace belmoric::sdkproto::testing
