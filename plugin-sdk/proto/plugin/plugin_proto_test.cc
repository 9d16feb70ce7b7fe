/*
 * Pins the plugin protocol from two sides: the schema compiled into the generated code, and the
 * behaviour of a service that implements none of its methods. The schema tests turn descriptors
 * into short lines of text and compare them with lists written out by hand, so a changed name,
 * number, type or order shows up as a readable difference. One test checks what survives encoding
 * and decoding. The last part starts a gRPC server inside the process and calls the methods
 * through a generated stub, expecting UNIMPLEMENTED with the method's name from each.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugin-sdk/proto/plugin/unimplemented_plugin_service.h"
#include "proto/plugin/plugin.pb.h"

namespace belmoric::plugin_proto {
namespace {

namespace pb = ::plugin::v1;
using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using ::testing::ElementsAreArray;

// Looks the schema up among the files that the linked generated code registered. The name must
// match the path given to the protobuf compiler exactly, otherwise the result is null. The pool
// owns the descriptor, so callers never free it.
const FileDescriptor* PluginFile() {
  return DescriptorPool::generated_pool()->FindFileByName("proto/plugin/plugin.proto");
}

// "name=number:type", with the full name for message and enum fields.
std::string FieldText(const FieldDescriptor& field) {
  std::string type;
  // Maps come first because protobuf represents a map field as a repeated message field: the next
  // branch would otherwise print the name of its entry type.
  if (field.is_map()) {
    type = "map";
  } else if (field.message_type() != nullptr) {
    type = field.message_type()->full_name();
  } else if (field.enum_type() != nullptr) {
    type = field.enum_type()->full_name();
  } else {
    type = field.type_name();
  }
  // The label is part of the text, since a singular and a repeated field of one type differ for
  // callers: current_topics becomes "current_topics=3:repeated string".
  if (field.is_repeated() && !field.is_map()) type = "repeated " + type;
  return std::string(field.name()) + "=" + std::to_string(field.number()) + ":" + type;
}

// Joins the short message name and its fields in declaration order, as in "StreamData
// payload=1:bytes end_of_send=2:bool". A message without fields gives its name alone.
std::string MessageText(const Descriptor& message) {
  std::string text = message.name();
  for (int i = 0; i < message.field_count(); ++i)
    text += " " + FieldText(*message.field(i));
  return text;
}

TEST(PluginSchemaTest, FileIsRegisteredUnderItsProtocolName) {
  const FileDescriptor* file = PluginFile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "plugin.v1");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  // Fatal on a mismatch, because the next line reads dependency 0, which must exist.
  ASSERT_EQ(file->dependency_count(), 1);
  EXPECT_EQ(file->dependency(0)->name(), "google/protobuf/empty.proto");

  int message_types = 0;
  // Held in a std::function so that the lambda can call itself for nested types. A map field
  // brings a nested entry type that the .proto source does not spell out, which is why this total
  // is above the count of top-level messages.
  std::function<void(const Descriptor&)> count = [&](const Descriptor& message) {
    ++message_types;
    for (int i = 0; i < message.nested_type_count(); ++i)
      count(*message.nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i)
    count(*file->message_type(i));
  EXPECT_EQ(file->message_type_count(), 28);
  EXPECT_EQ(message_types, 32) << "28 messages and the map entries of the 4 metadata fields";
}

// Compares the top-level messages in the order of their declaration, so moving a message or a
// field within the schema fails here even though the wire format stays the same. An addition to
// the schema needs its text at the matching place in this list.
TEST(PluginSchemaTest, MessagesCarryTheWireFieldNumbersAndTypes) {
  const std::vector<std::string> expected = {
      "BusMessage source=1:string topic=2:string payload=3:bytes timestamp=4:uint64 "
      "metadata=5:map exchange=6:string",
      "PluginManifest name=1:string version=2:string restart_policy=3:plugin.v1.RestartPolicy",
      "RestartPolicy policy=1:string max_restarts=2:int32 time_window_seconds=3:int32 "
      "restart_delay_seconds=4:int32",
      "RegisterRequest otp=1:string manifest=2:plugin.v1.PluginManifest",
      "RegisterResponse assigned_id=1:string instance_secret=2:string",
      "PublishRequest exchange=1:string message=2:plugin.v1.BusMessage metadata=3:map",
      "SubscribeRequest exchange=1:string topic=2:string",
      "SubscribeResponse success=1:bool error_message=2:string current_topics=3:repeated string",
      "UnsubscribeRequest exchange=1:string topic=2:string",
      "UnsubscribeResponse success=1:bool error_message=2:string current_topics=3:repeated string",
      "ReceiveRequest",
      "RpcCall request_id=1:string call_type=2:plugin.v1.RpcCall.CallType exchange=3:string "
      "method_topic=4:string payload=5:bytes metadata=6:map error=7:string",
      "RegisterRpcHandlerRequest exchange=1:string method_topic=2:string is_wildcard=3:bool",
      "RegisterRpcHandlerResponse success=1:bool error_message=2:string",
      "NotifyReadyRequest",
      "NotifyReadyResponse",
      "NotifyStartFailedRequest error_message=1:string",
      "NotifyStartFailedResponse",
      "BeginDrainRequest reason=1:string",
      "BeginDrainResponse",
      "CreateStreamRequest metadata=1:map",
      "CreateStreamResponse stream_id=1:string",
      "ConnectParticipantRequest stream_id=1:string",
      "ConnectParticipantResponse role=1:string address=2:string",
      "DeleteStreamRequest stream_id=1:string",
      "StreamData payload=1:bytes end_of_send=2:bool",
      "ReportWorkloadStateRequest state=1:plugin.v1.WorkloadState workload_class=2:string "
      "detail=3:string",
      "ReportWorkloadStateResponse",
  };
  const FileDescriptor* file = PluginFile();
  ASSERT_NE(file, nullptr);
  std::vector<std::string> actual;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor& message = *file->message_type(i);
    actual.push_back(MessageText(message));
    // Protobuf also counts the synthetic oneof behind a proto3 `optional` field here, so zero
    // rules out both kinds.
    EXPECT_EQ(message.oneof_decl_count(), 0) << message.name();
    for (int f = 0; f < message.field_count(); ++f) {
      const FieldDescriptor& field = *message.field(f);
      // Singular message fields do track presence and repeated ones do not, so neither says
      // anything here. What remains are scalars and enums, for which an unset field and one set to
      // its default must look alike.
      if (field.message_type() == nullptr && !field.is_repeated()) {
        EXPECT_FALSE(field.has_presence()) << message.name() << "." << field.name();
      }
    }
  }
  EXPECT_THAT(actual, ElementsAreArray(expected));

  // The entry types are nested in their messages and missed by the loop above, so they are looked
  // up by full name. Protobuf names them after the field, MetadataEntry for metadata, and numbers
  // the key 1 and the value 2.
  for (const char* map_entry :
       {"plugin.v1.BusMessage.MetadataEntry", "plugin.v1.PublishRequest.MetadataEntry",
        "plugin.v1.RpcCall.MetadataEntry", "plugin.v1.CreateStreamRequest.MetadataEntry"}) {
    const Descriptor* entry = DescriptorPool::generated_pool()->FindMessageTypeByName(map_entry);
    ASSERT_NE(entry, nullptr) << map_entry;
    EXPECT_EQ(MessageText(*entry), "MetadataEntry key=1:string value=2:string");
  }
}

TEST(PluginSchemaTest, EnumerationsHaveTheirProtocolNumbers) {
  // Lists the values in declaration order as "NAME=number". The number is what travels on the
  // wire, and the name is what the generated code offers.
  auto values = [](const google::protobuf::EnumDescriptor* e) {
    std::vector<std::string> out;
    for (int i = 0; i < e->value_count(); ++i) {
      out.push_back(e->value(i)->name() + "=" + std::to_string(e->value(i)->number()));
    }
    return out;
  };
  EXPECT_THAT(values(pb::RpcCall::CallType_descriptor()),
              ElementsAreArray({"CALL_TYPE_UNSPECIFIED=0", "PLUGIN_REQUEST=1", "AGENT_RESPONSE=2",
                                "AGENT_REQUEST=3", "PLUGIN_RESPONSE=4"}));
  EXPECT_THAT(values(pb::WorkloadState_descriptor()),
              ElementsAreArray({"WORKLOAD_STATE_UNSPECIFIED=0", "WORKLOAD_STATE_IDLE=1",
                                "WORKLOAD_STATE_BUSY=2"}));
  // CallType is nested in RpcCall and does not count as a type of the file, which leaves
  // WorkloadState as the one.
  EXPECT_EQ(PluginFile()->enum_type_count(), 1);
}

TEST(PluginSchemaTest, ServiceTableListsEveryMethodWithItsKind) {
  const auto* service =
      DescriptorPool::generated_pool()->FindServiceByName("plugin.v1.PluginService");
  ASSERT_NE(service, nullptr);
  // Comparing pointers is enough: both lookups use the same pool, which holds one descriptor per
  // file.
  EXPECT_EQ(service->file(), PluginFile());
  std::vector<std::string> actual;
  for (int i = 0; i < service->method_count(); ++i) {
    const auto* method = service->method(i);
    // The two streaming flags give four kinds: neither is unary, server only is server-stream,
    // client only is client-stream, and both are bidi. Changing a flag changes the generated stub
    // and service signatures, so it is pinned along with the types.
    std::string kind = method->client_streaming()
                           ? (method->server_streaming() ? "bidi" : "client-stream")
                           : (method->server_streaming() ? "server-stream" : "unary");
    actual.push_back(method->name() + " " + kind + " " + method->input_type()->full_name() + " " +
                     method->output_type()->full_name());
  }
  EXPECT_THAT(actual,
              ElementsAreArray({
                  "Register unary plugin.v1.RegisterRequest plugin.v1.RegisterResponse",
                  "Publish unary plugin.v1.PublishRequest google.protobuf.Empty",
                  "Subscribe unary plugin.v1.SubscribeRequest plugin.v1.SubscribeResponse",
                  "Unsubscribe unary plugin.v1.UnsubscribeRequest plugin.v1.UnsubscribeResponse",
                  "Receive server-stream plugin.v1.ReceiveRequest plugin.v1.BusMessage",
                  "RpcStream bidi plugin.v1.RpcCall plugin.v1.RpcCall",
                  "RegisterRpcHandler unary plugin.v1.RegisterRpcHandlerRequest "
                  "plugin.v1.RegisterRpcHandlerResponse",
                  "NotifyReady unary plugin.v1.NotifyReadyRequest plugin.v1.NotifyReadyResponse",
                  "NotifyStartFailed unary plugin.v1.NotifyStartFailedRequest "
                  "plugin.v1.NotifyStartFailedResponse",
                  "BeginDrain unary plugin.v1.BeginDrainRequest plugin.v1.BeginDrainResponse",
                  "ReportWorkloadState unary plugin.v1.ReportWorkloadStateRequest "
                  "plugin.v1.ReportWorkloadStateResponse",
                  "CreateStream unary plugin.v1.CreateStreamRequest plugin.v1.CreateStreamResponse",
                  "ConnectParticipant unary plugin.v1.ConnectParticipantRequest "
                  "plugin.v1.ConnectParticipantResponse",
                  "DeleteStream unary plugin.v1.DeleteStreamRequest google.protobuf.Empty",
                  "StreamBridge bidi plugin.v1.StreamData plugin.v1.StreamData",
              }));
}

TEST(PluginSchemaTest, EncodingKeepsUnknownEnumNumbersAndEmptyMapValues) {
  pb::RpcCall call;
  // No CallType has the number 9. Proto3 enums are open, so the parser must keep the number as it
  // came instead of falling back to 0, and a receiver can still see what was sent.
  call.set_call_type(static_cast<pb::RpcCall::CallType>(9));
  (*call.mutable_metadata())["flag"] = "";
  pb::RpcCall decoded;
  ASSERT_TRUE(decoded.ParseFromString(call.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(decoded.call_type()), 9);
  // An empty value is still an entry: the key must come back, as "flag" present with no text
  // differs from "flag" absent.
  ASSERT_EQ(decoded.metadata().count("flag"), 1u);
  EXPECT_EQ(decoded.metadata().at("flag"), "");

  // The same check for the enum declared at file level, again with a number that has no name.
  pb::ReportWorkloadStateRequest report;
  report.set_state(static_cast<pb::WorkloadState>(7));
  pb::ReportWorkloadStateRequest report_decoded;
  ASSERT_TRUE(report_decoded.ParseFromString(report.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(report_decoded.state()), 7);

  // Fields without presence are not written when they hold their default, so setting them
  // explicitly to zero or empty must produce the same zero bytes as a message left untouched.
  pb::RpcCall zero;
  zero.set_call_type(pb::RpcCall::CALL_TYPE_UNSPECIFIED);
  zero.set_request_id("");
  zero.set_payload("");
  EXPECT_EQ(zero.SerializeAsString().size(), 0u);
  EXPECT_EQ(pb::ReceiveRequest().SerializeAsString().size(), 0u);
}

// A real in-process gRPC server, so that the method table, the full method names and the stream
// kinds are exercised the way a plugin reaches them.
class UnimplementedServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // The builder and the server keep a pointer to the service, not a copy. service_ is declared
    // ahead of server_ and so is destroyed after it, an order to preserve when members are added.
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // No listening port was added to the builder; calls reach the server through this in-process
    // channel, so the test needs no free port or network.
    stub_ = pb::PluginService::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override { server_->Shutdown(); }

  UnimplementedPluginServiceServer service_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<pb::PluginService::Stub> stub_;
};

using Stub = pb::PluginService::Stub;
using Invoke = std::function<grpc::Status()>;

// Wraps a unary stub method in a call without arguments, so that methods of different types fit in
// one table. Request and Response are deduced from the method pointer, and the request is sent
// with its defaults. The stub is held as a plain pointer and must outlive the returned function.
template <class Request, class Response>
Invoke Unary(Stub* stub,
             grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*)) {
  return [stub, method] {
    // Created inside the lambda because a ClientContext serves a single call and cannot be reused.
    grpc::ClientContext context;
    Response response;
    return (stub->*method)(&context, Request(), &response);
  };
}

// Half-closes at once and drains whatever the server sends before its status.
template <class Message>
Invoke Bidi(Stub* stub, std::unique_ptr<grpc::ClientReaderWriter<Message, Message>> (Stub::*method)(
                            grpc::ClientContext*)) {
  return [stub, method] {
    grpc::ClientContext context;
    auto stream = (stub->*method)(&context);
    stream->WritesDone();
    Message message;
    // Finish gives the final status, and reading until Read returns false makes sure that no
    // message is still pending before it.
    while (stream->Read(&message)) {
    }
    return stream->Finish();
  };
}

// Each row pairs a method's name with a way to call it. The rows are written by hand, so a method
// added to the schema needs one here as well as in ServiceTableListsEveryMethodWithItsKind.
TEST_F(UnimplementedServiceTest, EveryMethodAnswersUnimplementedWithItsName) {
  Stub* stub = stub_.get();
  const std::vector<std::pair<std::string, Invoke>> calls = {
      {"Register", Unary(stub, &Stub::Register)},
      {"Publish", Unary(stub, &Stub::Publish)},
      {"Subscribe", Unary(stub, &Stub::Subscribe)},
      {"Unsubscribe", Unary(stub, &Stub::Unsubscribe)},
      {"Receive",
       [stub] {
         // Receive is the one server-stream method, so its call is written out here: one request
         // goes out, then the stream is read to its end for the status.
         grpc::ClientContext context;
         auto reader = stub->Receive(&context, pb::ReceiveRequest());
         pb::BusMessage message;
         while (reader->Read(&message)) {
         }
         return reader->Finish();
       }},
      {"RpcStream", Bidi(stub, &Stub::RpcStream)},
      {"RegisterRpcHandler", Unary(stub, &Stub::RegisterRpcHandler)},
      {"NotifyReady", Unary(stub, &Stub::NotifyReady)},
      {"NotifyStartFailed", Unary(stub, &Stub::NotifyStartFailed)},
      {"BeginDrain", Unary(stub, &Stub::BeginDrain)},
      {"ReportWorkloadState", Unary(stub, &Stub::ReportWorkloadState)},
      {"CreateStream", Unary(stub, &Stub::CreateStream)},
      {"ConnectParticipant", Unary(stub, &Stub::ConnectParticipant)},
      {"DeleteStream", Unary(stub, &Stub::DeleteStream)},
      {"StreamBridge", Bidi(stub, &Stub::StreamBridge)},
  };
  EXPECT_STREQ(pb::PluginService::service_full_name(), "plugin.v1.PluginService");
  for (const auto& [name, invoke] : calls) {
    grpc::Status status = invoke();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    // The whole text is compared, for Publish "method Publish not implemented", so a method wired
    // to another one's answer fails even though the status code is the same.
    EXPECT_EQ(status.error_message(), "method " + name + " not implemented");
  }
}

}  // namespace
}  // namespace belmoric::plugin_proto
