/*
 * Turns descriptors from the generated pool into plain strings, so that a schema test can compare
 * a whole message or enum with a literal list. A test first looks up its file by name, which also
 * runs the registration, and then hands the descriptors it finds there to the row builders. These
 * read the descriptors and keep no state between calls.
 */
#include "plugin-sdk/proto/registry/schema_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "plugin-sdk/proto/registry/register_schemas.h"

namespace belmoric::sdkproto::testing {

using google::protobuf::FieldDescriptor;

const google::protobuf::FileDescriptor* RegisteredFile(std::string_view name) {
  EXPECT_TRUE(RegisterSchemas().has_value());
  const auto* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(std::string(name));
  // EXPECT records the failure but does not stop, since ASSERT cannot be used in a function that
  // returns a value. Callers therefore test for null before using the result.
  EXPECT_NE(file, nullptr) << name;
  return file;
}

std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor& file) {
  std::vector<std::string> names;
  for (int i = 0; i < file.message_type_count(); ++i) {
    names.push_back(file.message_type(i)->full_name());
  }
  return names;
}

std::vector<std::string> FieldRows(const google::protobuf::Descriptor& message) {
  std::vector<std::string> rows;
  for (int i = 0; i < message.field_count(); ++i) {
    const FieldDescriptor& field = *message.field(i);
    std::string type = field.type_name();
    // For these two kinds type_name() says just "message" or "enum"; the full name replaces it, so
    // a field switched to another message changes its row.
    if (field.message_type() != nullptr) type = field.message_type()->full_name();
    if (field.enum_type() != nullptr) type = field.enum_type()->full_name();
    std::string row = fmt::format("{} {} {} {} {}", field.number(), field.name(), field.json_name(),
                                  field.is_repeated() ? "repeated" : "singular", type);
    // The oneof that protobuf makes up for a proto3 optional field is not counted here, so such a
    // field gets no mark.
    if (const auto* oneof = field.real_containing_oneof()) row += " oneof=" + oneof->name();
    if (field.is_packed()) row += " packed";
    if (field.is_map()) row += " map";
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<std::string> EnumRows(const google::protobuf::EnumDescriptor& value) {
  std::vector<std::string> rows;
  for (int i = 0; i < value.value_count(); ++i) {
    rows.push_back(fmt::format("{}={}", value.value(i)->name(), value.value(i)->number()));
  }
  return rows;
}

}  // namespace belmoric::sdkproto::testing
