/*
 * Serves the control exchange on a bus within the test, so that a test can set the answer to a
 * start and look at what was asked. The bus handler and the test's methods share one State under
 * its mutex: the handler records a request, picks the reply and then wakes WaitFor. A reply has to
 * be set before the request arrives, because the handler copies it at that moment.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"

namespace belmoric::plugin_manager::testing {

// Stands in for the plugin runtime on "plugin.v1.control": records every request and answers
// "start_all_ordered" with a reply the test sets; every other method fails as for a plugin that
// does not run.
class FakeControl {
 public:
  struct Request {
    std::string method, caller, payload;
  };

  // The handler captures the shared state and not this, so the state outlives the fake for as long
  // as the handler exists.
  explicit FakeControl(core::MessageBus& bus) {
    auto served = bus.Serve(
        std::string(core::kPluginControlExchange),
        [state = state_](const std::string&, const std::string& method, const std::string& caller,
                         const core::Metadata&, const std::string& payload) {
          core::RpcReply reply;
          {
            base::MutexLock lock(state->mu);
            state->requests.push_back({method, caller, payload});
            if (method == "start_all_ordered") {
              reply = state->start_reply;
            } else {
              reply.error = base::Error("plugin executable not found");
            }
          }
          // Notified after the lock is released, so a woken waiter can take the mutex at once.
          state->arrived.NotifyAll();
          return reply;
        });
    // A constructor cannot return the failure, so it is kept for served().
    served_ = served.has_value();
  }

  bool served() const { return served_; }

  void SetStartReply(std::string payload) {
    base::MutexLock lock(state_->mu);
    state_->start_reply = Reply(std::move(payload));
  }

  // "start_all_ordered" fails as a handler error with this text.
  void FailStarts(std::string error) {
    base::MutexLock lock(state_->mu);
    // Resets the reply first, so that a payload set earlier does not accompany the error.
    state_->start_reply = core::RpcReply{};
    state_->start_reply.error = base::Error(std::move(error));
  }

  // Returns copies in order of arrival.
  std::vector<Request> Requests(const std::string& method) const {
    base::MutexLock lock(state_->mu);
    std::vector<Request> found;
    for (const auto& request : state_->requests) {
      if (request.method == method) found.push_back(request);
    }
    return found;
  }

  // Waits until `count` requests of `method` have arrived.
  bool WaitFor(const std::string& method, size_t count = 1) const {
    base::MutexLock lock(state_->mu);
    return base::testing::WaitBounded(state_->arrived, state_->mu, std::chrono::seconds(10),
                                      [&]() BELMORIC_REQUIRES(state_->mu) {
                                        // Counts from the start of the list, so requests that came
                                        // before the call count too.
                                        size_t seen = 0;
                                        for (const auto& request : state_->requests)
                                          seen += request.method == method;
                                        return seen >= count;
                                      });
  }

 private:
  static core::RpcReply Reply(std::string payload) {
    core::RpcReply reply;
    reply.payload = std::move(payload);
    return reply;
  }

  struct State {
    base::Mutex mu;
    base::CondVar arrived;
    std::vector<Request> requests BELMORIC_GUARDED_BY(mu);
    // By default a start succeeds with nothing started and nothing failed.
    core::RpcReply start_reply BELMORIC_GUARDED_BY(mu) = Reply(R"({"started":[],"failed":{}})");
  };
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  bool served_ = false;
};

}  // namespace belmoric::plugin_manager::testing
