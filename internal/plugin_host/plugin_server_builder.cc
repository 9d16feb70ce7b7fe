// How a plugin's gRPC server is built so that, idle, it sleeps.
//
// With the pollers this gRPC build has, the library cannot run callbacks in its background
// poller, so it serves callback servers from one shared completion queue whose threads each wait
// a second at a time and then pause: an idle agent with plugins would wake several times a
// second. This file defines the two functions that hand that queue out and take it back; the
// library calls them through its procedure linkage table, so the executable's definitions take
// the place of its own, in every program that builds a plugin server through
// ConfigurePluginServerBuilder (which lives here so that the linker always brings them along).
// Behaviour is otherwise the library's: the same kind of queue, a completed operation's functor
// runs on the thread that took it, and the queue is shut down and its thread joined when the last
// server or channel lets it go.
//
// It also defines the two functions through which the library hands the end of a server call (a
// reactor's OnDone, and its OnCancel) to its executor: that pool grows by a thread whenever more
// than two closures wait in one of its queues, up to twice the machine's processors, and keeps
// every thread it started, so that a plugin opening and ending streams by the thousand left the
// agent dozens of threads more on a large machine, for good. Here those ends run on one thread of
// the process's own instead, in the order they come; what runs inline in the library runs inline
// here too.
//
// One thread serves the queue, where the library would start several. Every thread that waits on
// the queue also takes turns at polling the transport, and each turn handed from one to another is
// a wake-up: with several threads, one message through a stream bridge woke them a dozen times
// and more. One thread is enough because no callback run from the queue ever waits: the methods
// that open a stream only check credentials and start the stream's task, and the reactors' reads,
// writes, cancellations and ends only move a message under a short lock, hand a message to a pair
// socket that is never waited for, or close a signal whose callbacks only wake waiters. Whatever
// has to wait (joining a stream, the bus, a plugin's pace) runs on the streams' own tasks. The
// reactors' hold on their service is never the last one: the service outlives its server, and the
// server is done with every call once it has shut down.
#include "internal/plugin_host/plugin_server_builder.h"

#include <grpc/grpc.h>
#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/version_info.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>

#include "internal/base/mutex.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/plugin_host/message_limits.h"

// The replaced functions are private to the library: another version may call them otherwise, or
// not at all. Check the idle test's figures before moving this line.
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "the callback queue replacement is written for gRPC C++ 1.51");

namespace belmoric::plugin_host {
namespace {

// Runs every completed callback of `queue` until the queue is shut down; sleeps in between.
void RunCallbacks(grpc_completion_queue* queue) {
  for (;;) {
    const grpc_event event =
        grpc_completion_queue_next(queue, gpr_inf_future(GPR_CLOCK_REALTIME), nullptr);
    if (event.type == GRPC_QUEUE_SHUTDOWN) return;
    if (event.type != GRPC_OP_COMPLETE) continue;
    auto* functor = static_cast<grpc_completion_queue_functor*>(event.tag);
    functor->functor_run(functor, event.success);
  }
}

// Runs the ends of server calls one after another on a thread of its own, which lives as long as
// the shared queue. One thread is enough for the same reason as one thread serves the queue: no
// reaction of a plugin server waits.
class CallEnds {
 public:
  void Start() BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    running_ = true;
    runner_.Go("grpc-call-ends", [this] { Run(); });
  }

  // Lets the ends queued so far run, then joins the thread. The thread must not be the caller.
  void Stop() BELMORIC_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      running_ = false;
    }
    queued_.NotifyAll();
    runner_.Wait();
  }

  // Takes `end` for the thread; false, with `end` left to the caller, when the thread does not
  // run: no plugin server is left then.
  bool Post(std::function<void()>& end) BELMORIC_EXCLUDES(mu_) {
    {
      base::MutexLock lock(mu_);
      if (!running_) return false;
      ends_.push_back(std::move(end));
    }
    queued_.NotifyAll();
    return true;
  }

 private:
  void Run() BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    for (;;) {
      queued_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return !running_ || !ends_.empty(); });
      if (ends_.empty()) return;
      std::function<void()> end = std::move(ends_.front());
      ends_.pop_front();
      lock.Unlock();
      end();
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar queued_;
  std::deque<std::function<void()>> ends_ BELMORIC_GUARDED_BY(mu_);
  bool running_ BELMORIC_GUARDED_BY(mu_) = false;
  base::TaskGroup runner_;
};

// The queue of every plugin server and channel of the process, made by its first user and shut
// down by its last. mu_ guards the count of users and the queue with its thread; the queue's
// Shutdown and the join of its thread run under it, so that a new user waits for them.
class SharedCallbackQueue {
 public:
  grpc::CompletionQueue* Acquire() {
    base::MutexLock lock(mu_);
    if (users_++ == 0) {
      queue_ = std::make_unique<grpc::CompletionQueue>();
      runners_ = std::make_unique<base::TaskGroup>();
      runners_->Go("grpc-callbacks", [queue = queue_->cq()] { RunCallbacks(queue); });
      call_ends_.Start();
    }
    return queue_.get();
  }

  // Runs `end` on the thread of call ends; at once where no server holds the queue.
  void RunCallEnd(std::function<void()> end) {
    if (!call_ends_.Post(end)) end();
  }

  void Release(grpc::CompletionQueue* queue) {
    base::MutexLock lock(mu_);
    if (queue != queue_.get() || users_ == 0) return;
    if (--users_ > 0) return;
    queue_->Shutdown();
    runners_->Wait();
    runners_.reset();
    queue_.reset();
    call_ends_.Stop();
  }

 private:
  base::Mutex mu_;
  int users_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::unique_ptr<grpc::CompletionQueue> queue_ BELMORIC_GUARDED_BY(mu_);
  std::unique_ptr<base::TaskGroup> runners_ BELMORIC_GUARDED_BY(mu_);
  CallEnds call_ends_;
};

// A request thread of the server's unary methods waits this long for work before it looks whether
// it is surplus; shutdown ends the wait at once.
constexpr int kRequestWaitMillis = 24 * 60 * 60 * 1000;

// Never destroyed: servers and channels may let the queue go during static destruction.
SharedCallbackQueue& Shared() {
  static auto* const shared = new SharedCallbackQueue;
  return *shared;
}

}  // namespace

void ConfigurePluginServerBuilder(grpc::ServerBuilder& builder, std::size_t request_threads,
                                  std::size_t open_calls) {
  // The server polls for calls on one of them, which it needs however small the limit.
  constexpr std::size_t kFewestRequestThreads = 2;
  constexpr auto kMostInt = static_cast<std::size_t>(std::numeric_limits<int>::max());
  grpc::ResourceQuota quota("plugin-requests");
  quota.SetMaxThreads(
      static_cast<int>(std::clamp<std::size_t>(request_threads, kFewestRequestThreads, kMostInt)));
  builder.SetResourceQuota(quota);
  // Announced to the plugin in the connection's settings, which its library keeps to.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             static_cast<int>(std::clamp<std::size_t>(open_calls, 1, kMostInt)));
  builder.SetMaxReceiveMessageSize(static_cast<int>(kTransportReceiveLimitBytes));
  builder.SetMaxSendMessageSize(static_cast<int>(kPluginMessageLimitBytes));
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::CQ_TIMEOUT_MSEC,
                              kRequestWaitMillis);
  // The yamux session's keep-alive already watches the plugin. gRPC's own, pending two hours
  // ahead on every connection, made the library's timer thread wake twice as often.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, std::numeric_limits<int>::max());
}

}  // namespace belmoric::plugin_host

namespace grpc {

CompletionQueue* CompletionQueue::CallbackAlternativeCQ() {
  return belmoric::plugin_host::Shared().Acquire();
}

void CompletionQueue::ReleaseCallbackAlternativeCQ(CompletionQueue* cq) {
  belmoric::plugin_host::Shared().Release(cq);
}

namespace internal {

void ServerCallbackCall::ScheduleOnDone(bool inline_ondone) {
  if (inline_ondone) {
    CallOnDone();
    return;
  }
  belmoric::plugin_host::Shared().RunCallEnd([this] { CallOnDone(); });
}

void ServerCallbackCall::CallOnCancel(ServerReactor* reactor) {
  if (reactor->InternalInlineable()) {
    reactor->OnCancel();
    return;
  }
  // The call is not done before its OnCancel has run.
  Ref();
  belmoric::plugin_host::Shared().RunCallEnd([this, reactor] {
    reactor->OnCancel();
    MaybeDone();
  });
}

}  // namespace internal

}  // namespace grpc
