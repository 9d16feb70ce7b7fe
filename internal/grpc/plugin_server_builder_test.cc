#include "internal/grpc/plugin_server_builder.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

namespace belmoric::grpc_server {
namespace {

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  return names;
}

// Both ends of a call through a plugin server's builder use the process's callback queue: the
// server's reactor answers, the client's completion runs, and the library's own queue threads,
// which wake every second, never start.
TEST(PluginServerBuilderTest, CallbackCallsRunWithoutTheLibrarysPollingThreads) {
  // Its reactor answers every call with UNIMPLEMENTED.
  grpc::CallbackGenericService generic;
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder);
  builder.RegisterCallbackGenericService(&generic);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  {
    grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::ClientContext context;
    grpc::Slice payload(std::string("probe"));
    grpc::ByteBuffer request(&payload, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> finished;
    stub.UnaryCall(&context, "/plugin.v1.Probe/Call", grpc::StubOptions(), &request, &response,
                   [&](grpc::Status status) { finished.set_value(std::move(status)); });
    EXPECT_EQ(finished.get_future().get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_THAT(ThreadNames(), ::testing::Not(::testing::Contains("nexting_thread")));
  }
  server->Shutdown();
}

}  // namespace
}  // namespace belmoric::grpc_server
