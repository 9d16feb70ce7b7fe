#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/signal.h"

namespace belmoric::base {

// "context canceled" and "context deadline exceeded": the two reasons a Context ends.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

// A cancellation tree with optional deadlines (Go's context.Context). Copies share one node;
// cancelling a node cancels every context derived from it.
class Context {
 public:
  // The root: never cancelled, no deadline.
  static Context Background();

  // Closed once the context is cancelled or its deadline passes.
  const Signal& Done() const;
  bool IsDone() const { return Done().IsClosed(); }

  // Why the context ended; empty while it has not.
  [[nodiscard]] std::optional<Error> Err() const;

  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Time left before the deadline: zero once it has passed, nanoseconds::max() without one.
  std::chrono::nanoseconds Remaining() const;

 private:
  struct Node;
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}

  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<Node> node_;
};

using CancelFunc = std::function<void()>;

// A child context and the function that cancels it (idempotent; call it when done, as in Go).
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

}  // namespace belmoric::base
