/*
 * Checks that a server set up by ConfigurePluginServerBuilder runs callback reactors without
 * gRPC's own polling threads. A generic service answers one in-process call with a fixed status;
 * once that answer has arrived, the names of the process's threads are searched for the library's.
 */
#include "internal/grpc/plugin_server_builder.h"

#include <gmock/gmock.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace belmoric::grpc_server {
namespace {

// Linux lists each thread of the process as a directory here, its name in `comm`. The kernel keeps
// at most 15 characters of a name, so the 14 of "nexting_thread" appear whole.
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

// Answers every call from a callback reactor, which runs on the server's callback queue.
class AnsweringService final : public grpc::CallbackGenericService {
 public:
  static inline const grpc::Status kAnswer{grpc::StatusCode::ABORTED, "answered by a reactor"};

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      // The call ends without a read or a write, whatever its method or payload.
      Reactor() { Finish(kAnswer); }
      // gRPC calls this last for a reactor, so the object can free itself here.
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

// A plugin server's callback reactors run on the process's callback queue: the call is answered,
// and the library's own queue threads, which wake every second, never start.
TEST(PluginServerBuilderTest, CallbackReactorsRunWithoutTheLibrarysPollingThreads) {
  AnsweringService service;
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  {
    grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::CompletionQueue client_queue;
    grpc::ClientContext context;
    grpc::Slice payload(std::string("probe"));
    grpc::ByteBuffer request(&payload, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    // The client waits on a completion queue of its own, so that only the server side needs the
    // callback queue.
    auto call = stub.PrepareUnaryCall(&context, "/plugin.v1.Probe/Call", request, &client_queue);
    call->StartCall();
    int finished_tag = 0;
    call->Finish(&response, &status, &finished_tag);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(client_queue.Next(&tag, &ok));
    // The tag is only an address that names the Finish operation; the int behind it is not used.
    EXPECT_EQ(tag, &finished_tag);
    EXPECT_EQ(status.error_code(), AnsweringService::kAnswer.error_code());
    EXPECT_EQ(status.error_message(), AnsweringService::kAnswer.error_message());
    // Looked up after the answer and before the shutdown, while the threads that served the call
    // would still be there.
    EXPECT_THAT(ThreadNames(), ::testing::Not(::testing::Contains("nexting_thread")));
    client_queue.Shutdown();
    // A completion queue must be shut down and drained before it is destroyed.
    while (client_queue.Next(&tag, &ok)) {
    }
  }
  server->Shutdown();
}

}  // namespace
}  // namespace belmoric::grpc_server
