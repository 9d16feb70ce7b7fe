#include "internal/plugin_host/plugin_server_builder.h"

#include <gmock/gmock.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server_posix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/fd_hand_over.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "proto/plugin/plugin.grpc.pb.h"

namespace belmoric::plugin_host {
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

std::unique_ptr<grpc::Server> StartPluginServer(grpc::CallbackGenericService& service) {
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder);
  builder.RegisterCallbackGenericService(&service);
  return builder.BuildAndStart();
}

void ShutDownAndDrain(grpc::CompletionQueue& queue) {
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }
}

// Answers every call from a callback reactor, which runs on the server's callback queue.
class AnsweringService final : public grpc::CallbackGenericService {
 public:
  static inline const grpc::Status kAnswer{grpc::StatusCode::ABORTED, "answered by a reactor"};

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { Finish(kAnswer); }
      void OnDone() override { delete this; }
    };
    return new Reactor;
  }
};

// A plugin server's callback reactors run on the process's callback queue: the call is answered,
// and the library's own queue threads, which wake every second, never start.
TEST(PluginServerBuilderTest, CallbackReactorsRunWithoutTheLibrarysPollingThreads) {
  AnsweringService service;
  std::unique_ptr<grpc::Server> server = StartPluginServer(service);
  ASSERT_NE(server, nullptr);
  {
    grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::CompletionQueue client_queue;
    grpc::ClientContext context;
    grpc::Slice payload(std::string("probe"));
    grpc::ByteBuffer request(&payload, 1);
    grpc::ByteBuffer response;
    grpc::Status status;
    auto call = stub.PrepareUnaryCall(&context, "/plugin.v1.Probe/Call", request, &client_queue);
    call->StartCall();
    int finished_tag = 0;
    call->Finish(&response, &status, &finished_tag);
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(client_queue.Next(&tag, &ok));
    EXPECT_EQ(tag, &finished_tag);
    EXPECT_EQ(status.error_code(), AnsweringService::kAnswer.error_code());
    EXPECT_EQ(status.error_message(), AnsweringService::kAnswer.error_message());
    EXPECT_THAT(ThreadNames(), ::testing::Not(::testing::Contains("nexting_thread")));
    ShutDownAndDrain(client_queue);
  }
  server->Shutdown();
}

// Keeps every call open until the call is cancelled, and records that gRPC is done with it.
class OpenStreamService final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(*this);
  }

  base::Signal opened;
  std::atomic<bool> done{false};

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(OpenStreamService& service) : service_(service) {
      StartRead(&in_);
      service_.opened.Close();
    }
    void OnReadDone(bool ok) override {
      if (ok) return StartRead(&in_);
      Finish(grpc::Status::CANCELLED);
    }
    void OnDone() override {
      service_.done = true;
      delete this;
    }

   private:
    OpenStreamService& service_;
    grpc::ByteBuffer in_;
  };
};

// A reactor's hold on its service is never the last one, and so never destroys the service on
// the one thread of the callback queue, because a server's shutdown returns only once gRPC is
// done with every call, even one the plugin leaves open.
TEST(PluginServerBuilderTest, ShutdownReturnsOnlyOnceEveryReactorIsDone) {
  OpenStreamService service;
  std::unique_ptr<grpc::Server> server = StartPluginServer(service);
  ASSERT_NE(server, nullptr);
  grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
  grpc::CompletionQueue client_queue;
  grpc::ClientContext context;
  auto call = stub.PrepareCall(&context, "/plugin.v1.Probe/Stream", &client_queue);
  int started_tag = 0;
  call->StartCall(&started_tag);
  ASSERT_TRUE(service.opened.WaitFor(std::chrono::seconds(30)));

  server->Shutdown(std::chrono::system_clock::now());
  EXPECT_TRUE(service.done);

  int finished_tag = 0;
  grpc::Status status;
  call->Finish(&status, &finished_tag);
  ShutDownAndDrain(client_queue);
}

std::string CurrentThreadName() {
  std::ifstream comm("/proc/thread-self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Ends every call: at once for a call made with "/plugin.v1.Probe/Ended", once the client cancels
// for any other. Records the threads that its reactors' OnDone and OnCancel ran on.
class EndingService final : public grpc::CallbackGenericService {
 public:
  static constexpr const char* kEnded = "/plugin.v1.Probe/Ended";

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Reactor(*this, context->method() == kEnded);
  }

  // The thread names seen, once `calls` reactors are done, within `limit`; empty otherwise.
  std::optional<std::pair<std::set<std::string>, std::set<std::string>>> Done(
      int calls, std::chrono::milliseconds limit) {
    base::MutexLock lock(mu_);
    if (!base::Monotonic().WaitUntil(mu_, changed_, base::Monotonic().After(limit),
                                     [&]() BELMORIC_REQUIRES(mu_) { return done_ >= calls; })) {
      return std::nullopt;
    }
    return std::make_pair(on_done_, on_cancel_);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(EndingService& service, bool end_at_once) : service_(service) {
      if (end_at_once) {
        Finish(grpc::Status::OK);
      } else {
        StartRead(&in_);
      }
    }
    void OnReadDone(bool ok) override {
      if (ok) return StartRead(&in_);
      Finish(grpc::Status::CANCELLED);
    }
    void OnCancel() override {
      base::MutexLock lock(service_.mu_);
      service_.on_cancel_.insert(CurrentThreadName());
    }
    void OnDone() override {
      {
        base::MutexLock lock(service_.mu_);
        service_.on_done_.insert(CurrentThreadName());
        ++service_.done_;
        service_.changed_.NotifyAll();
      }
      delete this;
    }

   private:
    EndingService& service_;
    grpc::ByteBuffer in_;
  };

  base::Mutex mu_;
  base::CondVar changed_;
  std::set<std::string> on_done_ BELMORIC_GUARDED_BY(mu_);
  std::set<std::string> on_cancel_ BELMORIC_GUARDED_BY(mu_);
  int done_ BELMORIC_GUARDED_BY(mu_) = 0;
};

// The library hands the end of each call to its executor, a pool that grows with every burst to
// twice the machine's processors and never shrinks: streams ended by the thousand cost the agent
// dozens of threads on a large machine. The ends of a plugin server's calls run on the threads of
// the process's own callback queue instead, whether the call ended by itself or was cancelled.
TEST(PluginServerBuilderTest, TheEndsOfCallsRunOffTheLibrarysExecutor) {
  constexpr int kCalls = 200;
  EndingService service;
  std::unique_ptr<grpc::Server> server = StartPluginServer(service);
  ASSERT_NE(server, nullptr);
  {
    grpc::GenericStub stub(server->InProcessChannel(grpc::ChannelArguments()));
    grpc::CompletionQueue client_queue;
    std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
    std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls;
    for (int i = 0; i < kCalls; ++i) {
      contexts.push_back(std::make_unique<grpc::ClientContext>());
      calls.push_back(stub.PrepareCall(contexts.back().get(),
                                       i % 2 == 0 ? EndingService::kEnded : "/plugin.v1.Probe/Held",
                                       &client_queue));
      calls.back()->StartCall(calls.back().get());
    }
    for (int i = 1; i < kCalls; i += 2)
      contexts[i]->TryCancel();
    const auto seen = service.Done(kCalls, std::chrono::seconds(60));
    ASSERT_TRUE(seen) << "the calls' reactors were not all done";
    const std::set<std::string> ours = {"grpc-call-ends", "grpc-callbacks"};
    for (const std::string& name : seen->first)
      EXPECT_TRUE(ours.contains(name)) << "an OnDone ran on " << name;
    EXPECT_EQ(seen->second, std::set<std::string>{"grpc-call-ends"});

    std::vector<grpc::Status> statuses(kCalls);
    for (int i = 0; i < kCalls; ++i)
      calls[i]->Finish(&statuses[i], &statuses[i]);
    ShutDownAndDrain(client_queue);
  }
  server->Shutdown();
}

// Holds every Publish until the gate opens, counting how many are being served at once.
class HeldPublishService final : public ::plugin::v1::PluginService::Service {
 public:
  grpc::Status Publish(grpc::ServerContext*, const ::plugin::v1::PublishRequest*,
                       google::protobuf::Empty*) override {
    base::MutexLock lock(mu_);
    most_ = std::max(most_, ++serving_);
    changed_.NotifyAll();
    changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return open_; });
    --serving_;
    return grpc::Status::OK;
  }

  // True once more than `count` are served at once, within `limit`.
  bool MoreThan(int count, std::chrono::milliseconds limit) {
    base::MutexLock lock(mu_);
    return base::Monotonic().WaitUntil(mu_, changed_, base::Monotonic().After(limit),
                                       [&]() BELMORIC_REQUIRES(mu_) { return most_ > count; });
  }
  void Open() {
    base::MutexLock lock(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int serving_ BELMORIC_GUARDED_BY(mu_) = 0;
  int most_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool open_ BELMORIC_GUARDED_BY(mu_) = false;
};

// How the client's calls ended, as their callbacks tell it.
class CallEnds {
 public:
  struct Seen {
    // How many ended with each code.
    int Of(grpc::StatusCode code) const {
      auto found = by_code.find(code);
      return found == by_code.end() ? 0 : found->second;
    }

    std::map<grpc::StatusCode, int> by_code;
    // The message of the last call that failed.
    std::string refusal;
    int finished = 0;
  };

  void Ended(const grpc::Status& status) {
    base::MutexLock lock(mu_);
    ++seen_.by_code[status.error_code()];
    if (!status.ok()) seen_.refusal = status.error_message();
    ++seen_.finished;
    answered_.NotifyAll();
  }

  // True once `ready` holds for the ends so far, within `limit`.
  bool WaitFor(std::chrono::milliseconds limit, const std::function<bool(const Seen&)>& ready) {
    base::MutexLock lock(mu_);
    return base::Monotonic().WaitUntil(mu_, answered_, base::Monotonic().After(limit),
                                       [&]() BELMORIC_REQUIRES(mu_) { return ready(seen_); });
  }
  Seen Now() {
    base::MutexLock lock(mu_);
    return seen_;
  }

 private:
  base::Mutex mu_;
  base::CondVar answered_;
  Seen seen_ BELMORIC_GUARDED_BY(mu_);
};

// Calls made at once beyond the request threads are refused instead of each taking a thread of
// its own; those that found a thread are served.
TEST(PluginServerBuilderTest, UnaryCallsAreServedOnAtMostTheRequestThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 40;
  HeldPublishService service;
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder, kThreads);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto stub =
      ::plugin::v1::PluginService::NewStub(server->InProcessChannel(grpc::ChannelArguments()));

  CallEnds ends;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  ::plugin::v1::PublishRequest request;
  std::vector<google::protobuf::Empty> responses(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    stub->async()->Publish(contexts.back().get(), &request, &responses[i],
                           [&](grpc::Status status) { ends.Ended(status); });
  }
  // Those beyond the threads are answered while the others are still held.
  ASSERT_TRUE(ends.WaitFor(std::chrono::seconds(30), [](const CallEnds::Seen& seen) {
    return seen.Of(grpc::StatusCode::RESOURCE_EXHAUSTED) > 0;
  }));
  EXPECT_FALSE(service.MoreThan(kThreads, std::chrono::milliseconds(200)));
  service.Open();
  ASSERT_TRUE(ends.WaitFor(std::chrono::seconds(30),
                           [](const CallEnds::Seen& seen) { return seen.finished == kCalls; }));
  const CallEnds::Seen seen = ends.Now();
  EXPECT_GT(seen.Of(grpc::StatusCode::OK), 0);
  EXPECT_EQ(seen.Of(grpc::StatusCode::OK) + seen.Of(grpc::StatusCode::RESOURCE_EXHAUSTED), kCalls);
  EXPECT_EQ(seen.refusal, "Server Threadpool Exhausted");
  server->Shutdown();
}

// Holds every call of kHeld open until released, counting how many are open at once; answers
// every other call at once.
class HeldCallsService final : public grpc::CallbackGenericService {
 public:
  static constexpr char kHeld[] = "/plugin.v1.Probe/Held";

  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    const bool held = context->method() == kHeld;
    auto* reactor = new Reactor(*this, held);
    if (!held) {
      reactor->Finish(grpc::Status::OK);
      return reactor;
    }
    bool released;
    {
      base::MutexLock lock(mu_);
      most_ = std::max(most_, ++open_);
      released = released_;
      if (!released) held_.push_back(reactor);
      changed_.NotifyAll();
    }
    if (released) reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  // True once `count` calls are open at once, within `limit`.
  bool OpenAtOnce(int count, std::chrono::milliseconds limit) {
    base::MutexLock lock(mu_);
    return base::Monotonic().WaitUntil(mu_, changed_, base::Monotonic().After(limit),
                                       [&]() BELMORIC_REQUIRES(mu_) { return most_ >= count; });
  }
  // True once gRPC is done with `count` calls, within `limit`.
  bool Done(int count, std::chrono::milliseconds limit) {
    base::MutexLock lock(mu_);
    return base::Monotonic().WaitUntil(mu_, changed_, base::Monotonic().After(limit),
                                       [&]() BELMORIC_REQUIRES(mu_) { return done_ >= count; });
  }
  // Answers the held calls, and every later one at once.
  void Release() {
    std::vector<Reactor*> held;
    {
      base::MutexLock lock(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (Reactor* reactor : held)
      reactor->Finish(grpc::Status::OK);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(HeldCallsService& service, bool held) : service_(service), held_(held) {}
    void OnDone() override {
      if (held_) service_.Ended();
      delete this;
    }

   private:
    HeldCallsService& service_;
    const bool held_;
  };

  void Ended() {
    base::MutexLock lock(mu_);
    --open_;
    ++done_;
    changed_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar changed_;
  std::vector<Reactor*> held_ BELMORIC_GUARDED_BY(mu_);
  bool released_ BELMORIC_GUARDED_BY(mu_) = false;
  int open_ BELMORIC_GUARDED_BY(mu_) = 0;
  int most_ BELMORIC_GUARDED_BY(mu_) = 0;
  int done_ BELMORIC_GUARDED_BY(mu_) = 0;
};

// A plugin that opens calls by the thousand has the agent hold only a few of them: its own
// library holds the others back until open ones end, and then they are served, not refused.
TEST(PluginServerBuilderTest, ThePluginsLibraryHoldsBackTheCallsBeyondTheOpenCalls) {
  constexpr int kOpenCalls = 4;
  constexpr int kCalls = 12;
  HeldCallsService service;
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder, kDefaultRequestThreads, kOpenCalls);
  builder.RegisterCallbackGenericService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  // A transport of the kind a plugin has, where the connection's settings are kept; the
  // in-process one has none.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  grpc::AddInsecureChannelFromFd(server.get(), base::HandOverFd(fds[0]));
  grpc::GenericStub stub(grpc::CreateInsecureChannelFromFd("plugin", base::HandOverFd(fds[1])));

  grpc::CompletionQueue client_queue;
  {
    // A call answered first: the server's settings, sent ahead of its answer, are the client's
    // from then on, as they are a plugin's long before it floods.
    grpc::ClientContext context;
    auto call = stub.PrepareCall(&context, "/plugin.v1.Probe/Answered", &client_queue);
    call->StartCall(call.get());
    grpc::Status status;
    call->Finish(&status, &status);
    // Both the start and the finish must be taken from the queue before the call goes: the
    // queue may hand out the finish first, and a start left behind would complete on freed memory.
    int pending = 2;
    void* tag = nullptr;
    bool ok = false;
    while (pending > 0 && client_queue.Next(&tag, &ok)) {
      if (tag == call.get() || tag == &status) --pending;
    }
    ASSERT_TRUE(status.ok()) << status.error_message();
  }
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<grpc::GenericClientAsyncReaderWriter>> calls;
  for (int i = 0; i < kCalls; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    calls.push_back(
        stub.PrepareCall(contexts.back().get(), HeldCallsService::kHeld, &client_queue));
    calls.back()->StartCall(calls.back().get());
  }
  ASSERT_TRUE(service.OpenAtOnce(kOpenCalls, std::chrono::seconds(30)));
  EXPECT_FALSE(service.OpenAtOnce(kOpenCalls + 1, std::chrono::milliseconds(500)));
  // Once they are answered, the transport takes the next ones before the reactors of the ended
  // ones are done, so the count above would run ahead of it from here on.
  service.Release();
  ASSERT_TRUE(service.Done(kCalls, std::chrono::seconds(30)));

  std::vector<grpc::Status> statuses(kCalls);
  for (int i = 0; i < kCalls; ++i)
    calls[i]->Finish(&statuses[i], &statuses[i]);
  int finished = 0;
  void* tag = nullptr;
  bool ok = false;
  while (finished < kCalls && client_queue.Next(&tag, &ok)) {
    if (tag >= static_cast<void*>(statuses.data()) &&
        tag < static_cast<void*>(statuses.data() + kCalls)) {
      ++finished;
    }
  }
  for (const grpc::Status& status : statuses)
    EXPECT_TRUE(status.ok()) << status.error_message();
  ShutDownAndDrain(client_queue);
  server->Shutdown();
}

}  // namespace
}  // namespace belmoric::plugin_host
