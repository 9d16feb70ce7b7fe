/*
 * Builds the cancellation tree from shared nodes, each with a reason, a signal and perhaps a
 * timer. WithCancel and WithTimeout go through WithDeadline, which links the child to its parent
 * and arms the timer. The cancel function, the parent's end and the deadline all lead to Cancel,
 * and closing a node's signal runs the callbacks that cancel its children.
 */
#include "internal/base/context.h"

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"

namespace belmoric::base {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

struct Context::Node {
  Signal done;
  mutable Mutex mu;
  std::optional<Error> err BELMORIC_GUARDED_BY(mu);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The root is never cancelled, so children need no registration on it.
  bool can_end = true;
  // Derived nodes keep their parent and their registration on its Done.
  std::shared_ptr<Node> parent;
  // 0 means not registered, as for children of the root.
  Signal::CallbackId parent_callback = 0;
  Timer timer;

  void Cancel(const Error& reason) {
    {
      MutexLock lock(mu);
      // The first reason stays, so a cancel after the deadline keeps ErrDeadlineExceeded.
      if (err) return;
      err = reason;
    }
    // Closed after err is set, so whoever sees done closed finds a reason, and outside mu, because
    // child callbacks take it in Reason.
    done.Close();
  }

  std::optional<Error> Reason() const {
    MutexLock lock(mu);
    return err;
  }

  ~Node() {
    timer.Stop();
    if (parent_callback != 0) parent->done.RemoveOnClose(parent_callback);
  }
};

Context Context::Background() {
  static const std::shared_ptr<Node> root = [] {
    auto node = std::make_shared<Node>();
    node->can_end = false;
    return node;
  }();
  return Context(root);
}

const Signal& Context::Done() const {
  return node_->done;
}

std::optional<Error> Context::Err() const {
  return node_->Reason();
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const {
  return node_->deadline;
}

std::chrono::nanoseconds Context::Remaining() const {
  if (!node_->deadline) return std::chrono::nanoseconds::max();
  auto left = *node_->deadline - Monotonic().Now();
  if (left <= std::chrono::steady_clock::duration::zero()) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            std::chrono::steady_clock::time_point deadline) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node_;
  // A child may end sooner than its parent but not later: 1h under a parent with 30ms left takes
  // the parent's deadline.
  if (parent.node_->deadline && *parent.node_->deadline < deadline) {
    deadline = *parent.node_->deadline;
  }
  if (deadline != std::chrono::steady_clock::time_point::max()) node->deadline = deadline;

  // Registrations hold the child weakly: a child that nobody references any more is freed and
  // unregisters itself, instead of living as long as its parent.
  std::weak_ptr<Context::Node> weak = node;
  if (parent.node_->can_end) {
    // The callback uses this raw pointer only while it holds the child, and the child owns its
    // parent.
    const Context::Node* parent_node = parent.node_.get();
    node->parent_callback = parent_node->done.OnClose([weak, parent_node] {
      if (auto child = weak.lock()) child->Cancel(parent_node->Reason().value_or(ErrCanceled));
    });
  }
  if (node->deadline && !node->done.IsClosed()) {
    // A deadline already past ends the context before it is returned, without a timer.
    if (*node->deadline <= Monotonic().Now()) {
      node->Cancel(ErrDeadlineExceeded);
    } else {
      node->timer = AfterFuncAt(*node->deadline, [weak] {
        if (auto child = weak.lock()) child->Cancel(ErrDeadlineExceeded);
      });
    }
  }
  // The cancel function shares ownership, so keeping it alone keeps the node and its timer alive.
  return {Context(node), [node] { node->Cancel(ErrCanceled); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, std::chrono::steady_clock::time_point::max());
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, Monotonic().After(timeout));
}

}  // namespace belmoric::base
