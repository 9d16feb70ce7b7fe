#include "internal/logging/library_logs/library_logs.h"

#include <google/protobuf/wrappers.pb.h>
#include <gtest/gtest.h>

#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::logging {
namespace {

using testing::AttrText;

TEST(LibraryLogsTest, ProtobufErrorLinesBecomeErrorRecords) {
  auto records = std::make_shared<testing::RecordingHandler>();
  testing::ScopedDefaultLogger installed(records);
  RouteLibraryLogs();

  // A proto3 string field that is not UTF-8: libprotobuf refuses it and says why.
  google::protobuf::StringValue text;
  text.set_value("caf\xe9");
  google::protobuf::StringValue parsed;
  EXPECT_FALSE(parsed.ParseFromString(text.SerializeAsString()));

  // Serializing the text says so as well as parsing it.
  const std::vector<Record> protobuf = records->Records();
  ASSERT_FALSE(protobuf.empty());
  for (const Record& record : protobuf) {
    EXPECT_EQ(AttrText(record, "component"), "protobuf");
    EXPECT_EQ(record.level, kLevelError);
    EXPECT_NE(record.message.find("invalid UTF-8"), std::string::npos) << record.message;
    EXPECT_TRUE(AttrText(record, "file").has_value());
  }
}

}  // namespace
}  // namespace belmoric::logging
