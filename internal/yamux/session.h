#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/yamux/options.h"
#include "internal/yamux/stream.h"

namespace belmoric::yamux {

class SessionCore;

// A yamux session over a pair of descriptors, in either role: the client opens odd stream ids,
// the server even ones. The session owns both descriptors from the moment it is created and
// closes them once, after its tasks have stopped.
//
// A session ends by Close or ForceClose, by the end of the peer's input, by a protocol error, a
// missed keep-alive answer or a frame write that did not finish in time. From then on Open,
// Accept and the streams fail with the error that ended it (Err), and Done is closed.
class Session {
 public:
  static base::Result<std::unique_ptr<Session>> Client(int read_fd, int write_fd,
                                                       const Options& options = {});
  static base::Result<std::unique_ptr<Session>> Server(int read_fd, int write_fd,
                                                       const Options& options = {});
  // Force-closes.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a stream towards the peer without waiting for its answer; a stream the peer does not
  // accept within the open time-out is reset.
  base::Result<std::shared_ptr<Stream>> Open();
  // The next stream the peer opened.
  base::Result<std::shared_ptr<Stream>> Accept();

  // Tells the peer (Go Away 0) that its new streams will be refused; existing streams and our own
  // opens go on.
  void GoAway();
  // Sends Go Away 0 and what is queued before it, then ends the session. The error that had ended
  // the session already, if another did.
  base::Result<> Close();
  // Ends the session at once, sending nothing more; a Close still flushing to a peer that does
  // not read stops waiting for it.
  void ForceClose();

  const base::Signal& Done() const;
  // The error that ended the session; none while it runs.
  std::optional<base::Error> Err() const;
  // Streams known to the session: neither reset nor finished in both directions.
  std::size_t NumStreams() const;

 private:
  explicit Session(std::shared_ptr<SessionCore> core);
  static base::Result<std::unique_ptr<Session>> Start(Role role, int read_fd, int write_fd,
                                                      const Options& options);
  void StopTasks();

  std::shared_ptr<SessionCore> core_;
  base::Mutex stop_mu_;
  bool stopped_ BELMORIC_GUARDED_BY(stop_mu_) = false;
  base::TaskGroup tasks_;
};

}  // namespace belmoric::yamux
