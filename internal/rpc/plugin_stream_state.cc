#include "internal/rpc/plugin_stream_state.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/rpc/errors.h"

namespace belmoric::rpc {
namespace {

std::atomic<std::uint64_t> last_stream_id{0};

}  // namespace

// What the callers and the sender share. Callers queue their calls; the sender takes them one at
// a time, in order, and runs the transport send for each, so it never waits for a caller to wake
// before starting the next send. A queued call that the sender has not taken is the caller's to
// withdraw; once taken, its result is the sender's to give.
struct PluginStreamState::Lane {
  // A call's progress, which the sender writes and its caller reads under the lane's `mu`.
  struct Job {
    explicit Job(::plugin::v1::RpcCall c) : call(std::move(c)) {}
    const ::plugin::v1::RpcCall call;
    base::CondVar progressed;
    std::optional<base::MonoClock::time_point> started;
    std::optional<base::Result<>> result;
  };
  using JobPtr = std::shared_ptr<Job>;

  explicit Lane(std::shared_ptr<core::PluginRpcStream> s) : stream(std::move(s)) {}

  void RunSender(const base::Signal& closing) BELMORIC_EXCLUDES(mu);
  void Withdraw(const JobPtr& job) BELMORIC_REQUIRES(mu) { std::erase(queue, job); }

  const std::shared_ptr<core::PluginRpcStream> stream;
  base::Mutex mu;
  base::CondVar job_posted;
  std::deque<JobPtr> queue BELMORIC_GUARDED_BY(mu);
  bool owner_gone BELMORIC_GUARDED_BY(mu) = false;
  bool sender_ended BELMORIC_GUARDED_BY(mu) = false;
};

void PluginStreamState::Lane::RunSender(const base::Signal& closing) {
  base::SignalWaker waker(closing, mu, job_posted);
  base::MutexLock lock(mu);
  for (;;) {
    job_posted.Wait(mu, [&]() BELMORIC_REQUIRES(mu) {
      return !queue.empty() || owner_gone || closing.IsClosed();
    });
    // Calls queued before the stop are still sent: their callers are waiting for them.
    if (queue.empty()) break;
    JobPtr job = std::move(queue.front());
    queue.pop_front();
    job->started = base::Monotonic().Now();
    job->progressed.NotifyOne();
    lock.Unlock();
    base::Result<> sent;
    try {
      sent = stream->Send(job->call);
    } catch (const std::exception& e) {
      sent = base::Fail(base::Error(e.what()));
    }
    lock.Lock();
    job->result = std::move(sent);
    job->progressed.NotifyOne();
  }
  sender_ended = true;
}

PluginStreamState::PluginStreamState(std::shared_ptr<core::PluginRpcStream> stream,
                                     std::chrono::nanoseconds wedge_timeout,
                                     base::TaskGroup& senders, const base::Signal& closing)
    : id_(last_stream_id.fetch_add(1, std::memory_order_relaxed) + 1),
      wedge_timeout_(wedge_timeout),
      lane_(std::make_shared<Lane>(std::move(stream))) {
  senders.Go("plugin-rpc-stream-sender", [lane = lane_, &closing] { lane->RunSender(closing); });
}

PluginStreamState::~PluginStreamState() {
  {
    base::MutexLock lock(lane_->mu);
    lane_->owner_gone = true;
  }
  lane_->job_posted.NotifyOne();
}

base::Result<> PluginStreamState::Send(::plugin::v1::RpcCall call) {
  if (wedged_.IsClosed()) return base::Fail(ErrPluginRPCStreamWedged);
  auto job = std::make_shared<Lane::Job>(std::move(call));
  {
    base::SignalWaker waker(wedged_, lane_->mu, job->progressed);
    base::MutexLock lock(lane_->mu);
    if (lane_->sender_ended) return base::Fail(base::Error("plugin rpc stream sender stopped"));
    lane_->queue.push_back(job);
    lane_->job_posted.NotifyOne();
    base::Monotonic().WaitUntil(lane_->mu, job->progressed, base::Monotonic().After(wedge_timeout_),
                                [&] { return job->started.has_value() || wedged_.IsClosed(); });
    if (!job->started) {
      lane_->Withdraw(job);
      if (wedged_.IsClosed()) return base::Fail(ErrPluginRPCStreamWedged);
      return base::Fail(ErrPluginRPCStreamBusy);
    }
    if (base::Monotonic().WaitUntil(lane_->mu, job->progressed, *job->started + wedge_timeout_,
                                    [&] { return job->result.has_value(); })) {
      return std::move(*job->result);
    }
  }
  MarkWedged();
  return base::Fail(ErrPluginRPCStreamWedged);
}

}  // namespace belmoric::rpc
