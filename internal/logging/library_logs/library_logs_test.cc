#include "internal/logging/library_logs/library_logs.h"

#include <google/protobuf/wrappers.pb.h>
#include <grpc/support/log.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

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

// gRPC's own complaint about a server that would have nothing to poll.
TEST(LibraryLogsTest, GrpcErrorLinesBecomeErrorRecordsOfTheGrpcComponent) {
  auto records = std::make_shared<testing::RecordingHandler>();
  testing::ScopedDefaultLogger installed(records);
  RouteLibraryLogs();

  grpc::ServerBuilder builder;
  EXPECT_EQ(builder.BuildAndStart(), nullptr);

  const std::vector<Record> grpc = records->Records();
  ASSERT_EQ(grpc.size(), 1u);
  EXPECT_NE(grpc[0].message.find("completion queues must be frequently polled"), std::string::npos)
      << grpc[0].message;
  EXPECT_EQ(grpc[0].level, kLevelError);
  EXPECT_EQ(AttrText(grpc[0], "component"), "grpc");
  EXPECT_NE(AttrText(grpc[0], "file").value_or(""), "");
}

// Each of gRPC's severities at the agent's level of that name, once gRPC is set to print them all.
TEST(LibraryLogsTest, GrpcSeveritiesKeepTheirLevels) {
  auto records = std::make_shared<testing::RecordingHandler>();
  testing::ScopedDefaultLogger installed(records);
  RouteLibraryLogs();
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_DEBUG);
  gpr_log(GPR_DEBUG, "debug line %d", 1);
  gpr_log(GPR_INFO, "info line %d", 2);
  gpr_log(GPR_ERROR, "error line %d", 3);
  gpr_set_log_verbosity(GPR_LOG_SEVERITY_ERROR);

  // gRPC's own threads may say something meanwhile.
  std::vector<Record> grpc;
  for (const Record& record : records->Records()) {
    if (AttrText(record, "file") == __FILE__) grpc.push_back(record);
  }
  ASSERT_EQ(grpc.size(), 3u);
  const std::pair<std::string, Level> expected[] = {
      {"debug line 1", kLevelDebug}, {"info line 2", kLevelInfo}, {"error line 3", kLevelError}};
  for (std::size_t i = 0; i < grpc.size(); ++i) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(grpc[i].message, expected[i].first);
    EXPECT_EQ(grpc[i].level, expected[i].second);
    EXPECT_EQ(AttrText(grpc[i], "component"), "grpc");
  }
}

}  // namespace
}  // namespace belmoric::logging
