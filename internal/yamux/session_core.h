#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/yamux/fd_link.h"
#include "internal/yamux/frame.h"
#include "internal/yamux/options.h"

namespace belmoric::yamux {

class Stream;

// The state and tasks of one session, shared by the Session handle and its streams.
//
// Three tasks run it: the reader (frames from the peer), the writer (the send queue, in order)
// and the timekeeper (keep-alive, write time-out, open and close time-outs of streams). One mutex
// guards all state, streams included; nothing blocks while holding it.
class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  using time_point = base::MonoClock::time_point;

  SessionCore(Role role, std::unique_ptr<FdLink> link, const Options& options);

  // The tasks capture this core by pointer: the owner joins them before letting it go.
  void Start(base::TaskGroup& tasks);

  base::Result<std::shared_ptr<Stream>> Open();
  base::Result<std::shared_ptr<Stream>> Accept();
  // Sends Go Away 0 once; the peer's new streams are refused from then on.
  void GoAway();
  // Ends the session; with a reason, the writer first sends Go Away with it and what is queued.
  void Shutdown(const base::Error& err, std::optional<GoAwayReason> go_away);
  // Closes the descriptors and lets go of the streams; only once every task has been joined.
  void Dispose();

  const base::Signal& Done() const { return done_; }
  std::optional<base::Error> Err() const;
  std::size_t NumStreams() const;

  // For streams, with mu_ held.
  mutable base::Mutex mu_;
  const Options& options() const { return options_; }
  std::optional<base::Error> ErrLocked() const BELMORIC_REQUIRES(mu_) { return err_; }
  void EnqueueLocked(const Header& header, std::span<const std::uint8_t> payload = {})
      BELMORIC_REQUIRES(mu_);
  // A frame without payload, written at once when the link is free and takes it without waiting
  // (which saves waking the writer), else queued; never blocks, so the reader may use it.
  void SendSmallLocked(const Header& header) BELMORIC_REQUIRES(mu_);
  // How long a send of an application's thread may wait for the link.
  enum class LinkWait {
    // Until the whole frame is written, within the write time-out.
    kUntilWritten,
    // Not at all: what the link does not take at once is queued for the writer.
    kNone,
  };
  // Sends on the calling thread when no other frame is waiting or being written, else queues; in
  // the first case mu_ is released while writing, so the caller checks its state again after.
  // Only for the application's threads: the reader must never block on the link. Fails when the
  // session has ended (a queued frame may still be lost then).
  base::Result<> SendLocked(const Header& header, std::span<const std::uint8_t> payload = {},
                            LinkWait wait = LinkWait::kUntilWritten) BELMORIC_REQUIRES(mu_);
  // Lets go of a stream that has ended in both directions or was reset.
  void ForgetLocked(Stream& stream) BELMORIC_REQUIRES(mu_);
  // Resets stream `id` at `deadline` unless the peer has finished sending by then.
  void AddCloseDeadlineLocked(time_point deadline, std::uint32_t id) BELMORIC_REQUIRES(mu_);

 private:
  // Writes one frame with the link's write time-out armed while it waits.
  base::Result<> WriteFrame(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body)
      BELMORIC_EXCLUDES(mu_);
  void ReadLoop();
  void WriteLoop();
  void TimeLoop();

  base::Result<> HandleFrame(const Header& header, LinkReader& reader);
  base::Result<> HandleStreamFrame(const Header& header, LinkReader& reader);
  // The stream a frame with `payload` bytes is for, once its header has been taken in (a SYN
  // opens it, a window update or an ACK applies at once), and whether the payload may go to the
  // stream's sink straight from the reader's buffer. No stream when the frame is for one forgotten
  // or refused: its payload is to be skipped. Fails on a protocol error.
  struct AdmittedFrame {
    std::shared_ptr<Stream> stream;
    bool to_sink = false;
  };
  base::Result<AdmittedFrame> AdmitStreamFrameLocked(const Header& header, std::uint32_t payload)
      BELMORIC_REQUIRES(mu_);
  // Hands the frame's payload and flags to its stream; releases mu_ while the stream's sink runs.
  // True when data was buffered, so that the stream's readers are to be woken.
  bool ReceiveStreamFrameLocked(Stream& stream, const Header& header,
                                std::span<const std::uint8_t> data, std::vector<std::uint8_t> owned)
      BELMORIC_REQUIRES(mu_);
  base::Result<> HandlePing(const Header& header);
  base::Result<> HandleGoAway(const Header& header);
  std::uint32_t WindowAnnouncement() const { return options_.max_stream_window - kInitialWindow; }
  bool IsPeerId(std::uint32_t id) const;
  // Queues a frame that answers one of the peer's: dropped while the queue is full.
  void EnqueueAnswerLocked(const Header& header) BELMORIC_REQUIRES(mu_);

  void FailLocked(const base::Error& err, std::optional<GoAwayReason> go_away)
      BELMORIC_REQUIRES(mu_);
  void ExpireLocked(time_point now) BELMORIC_REQUIRES(mu_);
  time_point NextDeadlineLocked() const BELMORIC_REQUIRES(mu_);
  void DeadlinesChangedLocked() BELMORIC_REQUIRES(mu_);

  const Role role_;
  const Options options_;
  std::unique_ptr<FdLink> link_;
  base::Signal done_;

  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_ BELMORIC_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<Stream>> accept_queue_ BELMORIC_GUARDED_BY(mu_);
  base::CondVar accept_cv_;
  std::uint64_t next_id_ BELMORIC_GUARDED_BY(mu_);
  bool local_go_away_ BELMORIC_GUARDED_BY(mu_) = false;
  bool remote_go_away_ BELMORIC_GUARDED_BY(mu_) = false;
  bool shut_ BELMORIC_GUARDED_BY(mu_) = false;
  std::optional<base::Error> err_ BELMORIC_GUARDED_BY(mu_);

  std::deque<std::vector<std::uint8_t>> send_queue_ BELMORIC_GUARDED_BY(mu_);
  base::CondVar send_cv_;
  // A thread is writing to the link: the writer or an application thread sending directly.
  bool writing_ BELMORIC_GUARDED_BY(mu_) = false;
  bool flush_before_exit_ BELMORIC_GUARDED_BY(mu_) = false;
  bool writer_done_ BELMORIC_GUARDED_BY(mu_) = false;

  base::CondVar time_cv_;
  bool deadlines_changed_ BELMORIC_GUARDED_BY(mu_) = false;
  time_point next_ping_ BELMORIC_GUARDED_BY(mu_) = time_point::max();
  std::optional<time_point> ping_deadline_ BELMORIC_GUARDED_BY(mu_);
  std::uint32_t ping_id_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::optional<time_point> write_deadline_ BELMORIC_GUARDED_BY(mu_);
  std::set<std::pair<time_point, std::uint32_t>> open_deadlines_ BELMORIC_GUARDED_BY(mu_);
  std::set<std::pair<time_point, std::uint32_t>> close_deadlines_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::yamux
