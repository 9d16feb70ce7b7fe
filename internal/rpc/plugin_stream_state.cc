#include "internal/rpc/plugin_stream_state.h"

#include <atomic>
#include <exception>
#include <utility>

#include "internal/rpc/errors.h"

namespace belmoric::rpc {
namespace {

std::atomic<std::uint64_t> last_stream_id{0};

using SendResult = base::OneShot<base::Result<>>;

}  // namespace

// What the callers and the sender share. `slot_taken` is the lane's one token: set by the caller
// that hands over a call, cleared by the sender once the transport send has returned.
struct PluginStreamState::Lane {
  struct Job {
    std::shared_ptr<const ::plugin::v1::RpcCall> call;
    std::shared_ptr<SendResult> result;
  };

  explicit Lane(std::shared_ptr<core::PluginRpcStream> s) : stream(std::move(s)) {}

  void RunSender(const base::Signal& closing);

  const std::shared_ptr<core::PluginRpcStream> stream;
  std::mutex mu;
  std::condition_variable slot_freed;
  std::condition_variable job_posted;
  bool slot_taken = false;
  std::optional<Job> job;
  bool owner_gone = false;
  bool sender_ended = false;
};

void PluginStreamState::Lane::RunSender(const base::Signal& closing) {
  base::SignalWaker waker(closing, mu, job_posted);
  std::unique_lock lock(mu);
  for (;;) {
    job_posted.wait(lock, [&] { return job || owner_gone || closing.IsClosed(); });
    // A call handed over just before the stop is still sent: its caller is waiting for it.
    if (!job) break;
    Job current = std::move(*job);
    job.reset();
    lock.unlock();
    base::Result<> sent;
    try {
      sent = stream->Send(*current.call);
    } catch (const std::exception& e) {
      sent = base::Fail(base::Error(e.what()));
    }
    lock.lock();
    slot_taken = false;
    slot_freed.notify_one();
    current.result->TryPut(std::move(sent));
  }
  sender_ended = true;
  slot_freed.notify_all();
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
    std::lock_guard lock(lane_->mu);
    lane_->owner_gone = true;
  }
  lane_->job_posted.notify_one();
}

base::Result<> PluginStreamState::Send(::plugin::v1::RpcCall call) {
  if (wedged_.IsClosed()) return base::Fail(ErrPluginRPCStreamWedged);
  auto result = std::make_shared<SendResult>();
  {
    base::SignalWaker waker(wedged_, lane_->mu, lane_->slot_freed);
    std::unique_lock lock(lane_->mu);
    bool free = lane_->slot_freed.wait_for(lock, wedge_timeout_, [&] {
      return !lane_->slot_taken || lane_->sender_ended || wedged_.IsClosed();
    });
    if (wedged_.IsClosed()) return base::Fail(ErrPluginRPCStreamWedged);
    if (lane_->sender_ended) return base::Fail(base::Error("plugin rpc stream sender stopped"));
    if (!free) return base::Fail(ErrPluginRPCStreamBusy);
    lane_->slot_taken = true;
    lane_->job = Lane::Job{std::make_shared<const ::plugin::v1::RpcCall>(std::move(call)), result};
  }
  lane_->job_posted.notify_one();
  if (auto sent = result->WaitFor(wedge_timeout_)) return std::move(*sent);
  MarkWedged();
  return base::Fail(ErrPluginRPCStreamWedged);
}

}  // namespace belmoric::rpc
