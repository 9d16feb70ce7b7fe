/*
 * Stands in for the streams controller in tests. Requests arrive on the bus, are stored under a
 * mutex, and are answered by a function the test can replace at any time. Tests read the stored
 * requests back by method, or block on the condition variable until enough have come in. The
 * helpers build connect replies and addresses for those scripts.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"
#include "internal/module/testing/module_testing.h"
#include "internal/streamutil/protocol.h"

namespace belmoric::streamutil::testing {

// One request that reached the fake controller.
struct ControlCall {
  std::string method;
  std::string source;
  core::Metadata metadata;
};

// Serves "stream.v1.control" on a test bus with scripted answers, and keeps
// every request.
class FakeController {
 public:
  using Answer = std::function<core::RpcReply(const ControlCall&)>;

  explicit FakeController(core::MessageBus& bus) {
    auto served =
        bus.Serve(std::string(kControlExchange),
                  [this](const std::string&, const std::string& method, const std::string& source,
                         const core::Metadata& metadata, const std::string&) {
                    ControlCall call{method, source, metadata};
                    // Removed so that tests can compare the metadata with just what the
                    // participant passed in.
                    call.metadata.erase("__rpc_method");
                    Answer answer;
                    {
                      base::MutexLock lock(mu_);
                      // Stored before the answer is made, so once a participant has its reply,
                      // Calls() already includes the request.
                      calls_.push_back(call);
                      // Copied so that it runs without the lock; an answer may then call Calls()
                      // or SetConnectAnswer() itself.
                      answer = answer_;
                    }
                    called_.NotifyAll();
                    // Until an answer is set, a connect request gets an empty reply, which the
                    // set-up rejects for lack of a role.
                    if (answer && method == kMethodConnectParticipant) return answer(call);
                    core::RpcReply reply;
                    if (method == kMethodDelete) reply.metadata["status"] = "deleted";
                    return reply;
                  });
    // An EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(served);
  }

  // How "connect_participant" is answered.
  void SetConnectAnswer(Answer answer) {
    base::MutexLock lock(mu_);
    answer_ = std::move(answer);
  }

  std::vector<ControlCall> Calls(std::string_view method) const {
    base::MutexLock lock(mu_);
    return CallsLocked(method);
  }

  // Waits in real time until at least `count` requests of this method arrived.
  bool WaitForCalls(std::string_view method, std::size_t count,
                    std::chrono::nanoseconds timeout = std::chrono::seconds(3)) const {
    base::MutexLock lock(mu_);
    // The condition counts stored requests, so ones that arrived before the call count too.
    return base::testing::WaitBounded(called_, mu_, timeout, [&]() BELMORIC_REQUIRES(mu_) {
      return CallsLocked(method).size() >= count;
    });
  }

 private:
  std::vector<ControlCall> CallsLocked(std::string_view method) const BELMORIC_REQUIRES(mu_) {
    std::vector<ControlCall> found;
    for (const auto& call : calls_) {
      if (call.method == method) found.push_back(call);
    }
    return found;
  }

  // Mutable, like the condition variable, so that the const readers can lock and wait.
  mutable base::Mutex mu_;
  mutable base::CondVar called_;
  std::vector<ControlCall> calls_ BELMORIC_GUARDED_BY(mu_);
  Answer answer_ BELMORIC_GUARDED_BY(mu_);
};

inline core::RpcReply RoleReply(std::string role, std::string address) {
  core::RpcReply reply;
  reply.metadata = {{"role", std::move(role)}, {"address", std::move(address)}};
  return reply;
}

// An in-process address no other test uses.
inline std::string FreshAddress() {
  // The atomic counter gives each call its own number, even from several threads: the addresses
  // end in 0, 1, 2 and so on.
  static std::atomic<int> next{0};
  return "inproc://streamutil-test-" + std::to_string(next++);
}

}  // namespace belmoric::streamutil::testing
