#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/simulated_clock.h"
#include "internal/bus/socket/errors.h"
#include "internal/bus/socket/socket.h"

namespace belmoric::bus::socket::testing {

#define ASSERT_OK(expr)                                                  \
  do {                                                                   \
    auto ok_result_ = (expr);                                            \
    ASSERT_TRUE(ok_result_.has_value()) << ok_result_.error().Message(); \
  } while (0)

#define EXPECT_ERROR_IS(expr, sentinel)                                           \
  do {                                                                            \
    auto err_result_ = (expr);                                                    \
    ASSERT_FALSE(err_result_.has_value()) << "expected " << (sentinel).Message(); \
    EXPECT_TRUE(base::Is(err_result_.error(), (sentinel)))                        \
        << "got " << err_result_.error().Message();                               \
  } while (0)

// A fresh address per call, so that tests never collide in the process-wide namespace.
inline std::string UniqueAddress() {
  static std::atomic<int> next{0};
  return "inproc://test-" + std::to_string(next.fetch_add(1));
}

inline std::string RecvText(const SocketPtr& socket) {
  auto message = socket->Recv();
  if (!message) return "<" + message.error().Message() + ">";
  return message->ToString();
}

// Advances the clock by `step` as soon as a call blocks on it: for the call that the test's own
// thread is about to make. Joined when it goes out of scope.
inline std::jthread AdvanceOnceBlocked(base::testing::SimulatedClock& clock,
                                       std::chrono::nanoseconds step) {
  return std::jthread([&clock, step] {
    EXPECT_TRUE(clock.WaitForPending(1));
    clock.Advance(step);
  });
}

// Collects what asynchronous receives complete with, as callbacks of its own.
class Completions {
 public:
  RecvCallback Callback() {
    return [this](base::Result<Message> got) {
      results_.push_back(got ? got->ToString() : "<" + got.error().Message() + ">");
    };
  }
  // Callbacks run on the thread that completes them; these tests complete them on their own.
  const std::vector<std::string>& results() const { return results_; }

 private:
  std::vector<std::string> results_;
};

}  // namespace belmoric::bus::socket::testing
