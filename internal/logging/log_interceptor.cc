/*
 * Passes records to a wrapped handler and, when forwarding is configured, also turns them into
 * entries for the log collector. While forwarding is enabled an entry is encoded and handed to a
 * worker at once; otherwise it is kept in a bounded buffer, which enabling later flushes in
 * batches from a background task. Interceptors derived from one another share a single State, so a
 * switch thrown on one affects the others. The free functions at the end apply the switches to a
 * globally registered interceptor and do nothing when there is none.
 */
#include "internal/logging/log_interceptor.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/worker_pool.h"
#include "internal/logging/drop_floor.h"
#include "internal/logging/logger.h"

namespace belmoric::logging {
namespace {

const Logger& InterceptorLogger() {
  static const Logger logger = NewModuleLogger("agent-core:log-interceptor");
  return logger;
}

std::atomic<std::shared_ptr<const LogInterceptor>>& globalInterceptor() {
  // A function-local static is constructed on first use, so the slot is ready even for callers
  // that run during static initialization.
  static std::atomic<std::shared_ptr<const LogInterceptor>> slot;
  return slot;
}

}  // namespace

// What the interceptor and every interceptor derived from it share: the switches, the kept
// entries and the tasks that hand batches to the forwarder. Its tasks never hold it; its
// destructor stops and joins them.
class LogInterceptor::State {
 public:
  State(std::shared_ptr<LogForwarderSlot> forwarder, bool enable_forwarding, Options options)
      : forwarder_(std::move(forwarder)),
        enable_forwarding_(enable_forwarding),
        options_(options),
        handovers_("log-forward", std::max<std::size_t>(options.max_handovers, 1)) {}

  // The order matters. Closing stop_ first lets a flush end early, and the flush must be over
  // before the pool closes because it submits jobs to that pool and uses this object through a raw
  // pointer.
  ~State() {
    stop_.Close();
    flushes_.Wait();
    handovers_.Close();
  }

  bool ForwardingConfigured() const { return enable_forwarding_; }

  void processLogEntry(const Record& record) {
    // After shutdown an entry is neither sent nor buffered.
    if (shutdown_.load(std::memory_order_acquire)) return;
    LogEntry entry = MakeLogEntry(record);
    if (enabled_.load(std::memory_order_acquire)) {
      sendLogBatch(LogBatch{{std::move(entry)}, "realtime"}, /*wait_for_worker=*/false);
      return;
    }
    bufferLog(std::move(entry));
  }

  void Enable() {
    // The exchange lets just the caller that changes the switch from off to on start a flush, so
    // repeated calls start no second one.
    if (enabled_.exchange(true, std::memory_order_acq_rel)) return;
    flushes_.Go("log-forward-flush", [this] { flushBuffer(); });
  }

  void Disable() {
    if (!enabled_.exchange(false, std::memory_order_acq_rel)) return;
    // Logged after the switch is off, so if this record comes back through the interceptor it is
    // buffered and not sent.
    InterceptorLogger().Info("log forwarding disabled, resuming log buffering");
  }

  void SetShutdown(bool shutdown) { shutdown_.store(shutdown, std::memory_order_release); }
  bool IsShutdown() const { return shutdown_.load(std::memory_order_acquire); }

  std::vector<LogEntry> Buffered() const {
    base::MutexLock lock(buffer_mu_);
    return {buffer_.begin(), buffer_.end()};
  }

 private:
  void bufferLog(LogEntry entry) {
    base::MutexLock lock(buffer_mu_);
    buffer_.push_front(std::move(entry));
    // New entries enter at the front, so shrinking cuts the oldest from the back. With a capacity
    // of 3, a fourth entry pushes out the first; a capacity of 0 keeps none.
    if (buffer_.size() > options_.buffer_capacity) buffer_.resize(options_.buffer_capacity);
  }

  void flushBuffer() {
    std::deque<LogEntry> entries;
    {
      base::MutexLock lock(buffer_mu_);
      // Swapping empties the buffer in one short step, so threads that log are not blocked while
      // the batches are encoded and sent.
      entries.swap(buffer_);
    }
    // A batch size of zero would keep the loop from advancing, hence the minimum of one.
    const std::size_t batch_size = std::max<std::size_t>(options_.batch_size, 1);
    for (std::size_t first = 0; first < entries.size(); first += batch_size) {
      if (stop_.IsClosed()) return;
      // The last batch may be shorter: 250 entries in batches of 100 go out as 100, 100 and 50,
      // starting with the newest.
      const std::size_t last = std::min(entries.size(), first + batch_size);
      LogBatch batch{{std::make_move_iterator(entries.begin() + first),
                      std::make_move_iterator(entries.begin() + last)},
                     "buffered"};
      sendLogBatch(std::move(batch), /*wait_for_worker=*/true);
      if (stop_.WaitFor(options_.batch_pause)) return;
    }
  }

  // Encodes on the calling task and hands the bytes over on a task of the pool. A failure at any
  // point loses the batch silently: forwarding must never make logging fail or loop.
  void sendLogBatch(LogBatch batch, bool wait_for_worker) {
    // The slot is read for each batch because the forwarder may be set long after this object was
    // created.
    auto forwarder = forwarder_ ? forwarder_->Get() : nullptr;
    if (!forwarder) return;
    auto encoded = EncodeLogBatch(batch);
    if (!encoded) return;
    // The job owns the forwarder and the bytes and does not refer to this State, so replacing the
    // forwarder in the slot cannot destroy it while a job is using it.
    auto job = [forwarder = std::move(forwarder), bytes = std::move(*encoded)] {
      (void)forwarder->ForwardLogBatch(bytes);
    };
    // A flush can afford to wait for a worker, and passes stop_ because the destructor waits for
    // that flush. A thread that is logging must not be held up, so it merely tries.
    if (wait_for_worker) {
      handovers_.Submit(std::move(job), &stop_);
    } else {
      handovers_.TrySubmit(std::move(job));
    }
  }

  const std::shared_ptr<LogForwarderSlot> forwarder_;
  const bool enable_forwarding_;
  const Options options_;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> shutdown_{false};
  mutable base::Mutex buffer_mu_;
  std::deque<LogEntry> buffer_ BELMORIC_GUARDED_BY(buffer_mu_);  // newest first
  base::Signal stop_;
  base::WorkerPool handovers_;
  base::TaskGroup flushes_;
};

LogInterceptor::LogInterceptor(HandlerPtr wrapped, std::shared_ptr<LogForwarderSlot> forwarder,
                               bool enable_forwarding, Options options)
    : LogInterceptor(std::move(wrapped),
                     std::make_shared<State>(std::move(forwarder), enable_forwarding, options)) {}

// Used for derived interceptors, which take over the existing State and so keep its switches and
// buffer.
LogInterceptor::LogInterceptor(HandlerPtr wrapped, std::shared_ptr<State> state)
    : wrapped_(std::move(wrapped)), state_(std::move(state)) {}

bool LogInterceptor::Enabled(Level level) const {
  return wrapped_->Enabled(level);
}

base::Result<> LogInterceptor::Handle(const Record& record) const {
  // A record the wrapped handler failed to write is not forwarded, and its error goes back to the
  // caller.
  if (auto result = wrapped_->Handle(record); !result) return result;
  // With the master switch off nothing further happens, so no entry is built.
  if (state_->ForwardingConfigured()) state_->processLogEntry(record);
  return {};
}

HandlerPtr LogInterceptor::WithAttrs(std::vector<Attr> attrs) const {
  // The constructor that takes a State is private, so make_shared cannot call it. The bound
  // attributes go to the wrapped handler alone; entries are built from the attributes in the
  // record itself.
  return std::shared_ptr<const LogInterceptor>(
      new LogInterceptor(wrapped_->WithAttrs(std::move(attrs)), state_));
}

HandlerPtr LogInterceptor::WithGroup(std::string_view name) const {
  return std::shared_ptr<const LogInterceptor>(
      new LogInterceptor(wrapped_->WithGroup(name), state_));
}

void LogInterceptor::EnableForwarding() const {
  state_->Enable();
}
void LogInterceptor::DisableForwarding() const {
  state_->Disable();
}
void LogInterceptor::Shutdown() const {
  state_->SetShutdown(true);
  // ActsOnDroppedRecords depends on the shutdown switch, so the refresh comes after the switch is
  // set.
  RefreshDropFloor();
}
void LogInterceptor::ClearShutdown() const {
  state_->SetShutdown(false);
  RefreshDropFloor();
}
bool LogInterceptor::ActsOnDroppedRecords() const {
  return state_->ForwardingConfigured() && !state_->IsShutdown();
}
std::vector<LogEntry> LogInterceptor::BufferedEntries() const {
  return state_->Buffered();
}

void SetGlobalInterceptor(std::shared_ptr<const LogInterceptor> interceptor) {
  globalInterceptor().store(std::move(interceptor), std::memory_order_release);
}

std::shared_ptr<const LogInterceptor> GlobalInterceptor() {
  // Returns an owning pointer, so the interceptor stays alive during the caller's use even if
  // another is registered meanwhile.
  return globalInterceptor().load(std::memory_order_acquire);
}

void EnableLogForwarding() {
  if (auto interceptor = GlobalInterceptor()) interceptor->EnableForwarding();
}

void DisableLogForwarding() {
  if (auto interceptor = GlobalInterceptor()) interceptor->DisableForwarding();
}

void ShutdownLogForwarding() {
  if (auto interceptor = GlobalInterceptor()) interceptor->Shutdown();
}

void ResumeLogForwarding() {
  if (auto interceptor = GlobalInterceptor()) {
    // Shutdown is lifted before forwarding is enabled, since records are discarded for as long as
    // it is set. If forwarding was still enabled, the second call changes nothing and starts no
    // flush.
    interceptor->ClearShutdown();
    interceptor->EnableForwarding();
  }
}

}  // namespace belmoric::logging
