#pragma once

#include <google/protobuf/descriptor.h>

#include <string>
#include <string_view>
#include <vector>

namespace belmoric::sdkproto::testing {

// A file of the generated pool after RegisterSchemas; fails the test when it is not there.
const google::protobuf::FileDescriptor* RegisteredFile(std::string_view name);

// The full names of the file's top-level messages, in declaration order.
std::vector<std::string> MessageNames(const google::protobuf::FileDescriptor& file);

// One line per field in declaration order: number, name, JSON name, label, type (the full name for
// messages and enums), then " oneof=<name>" for a oneof member, " packed" for a packed field and
// " map" when the field's type is a map entry, e.g. "8 collector_results collectorResults
// repeated belmoric.inventory.v2.InventorySectionUpdate.CollectorResultsEntry map".
std::vector<std::string> FieldRows(const google::protobuf::Descriptor& message);

// "NAME=number" for every value of the enum, in order.
std::vector<std::string> EnumRows(const google::protobuf::EnumDescriptor& value);

}  // namespace belmoric::sdkproto::testing
