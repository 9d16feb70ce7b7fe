/*
 * Puts the public session calls on top of a shared SessionCore, which holds the protocol state.
 * Both factories meet in Start, which checks the options, wraps the descriptors in a link and
 * launches the core's tasks in this object's task group. Ending takes two steps in a fixed order:
 * Shutdown on the core makes the tasks finish, then StopTasks joins them and disposes of the core.
 */
#include "internal/yamux/session.h"

#include <unistd.h>

#include "internal/yamux/errors.h"
#include "internal/yamux/fd_link.h"
#include "internal/yamux/session_core.h"

namespace belmoric::yamux {

Session::Session(std::shared_ptr<SessionCore> core) : core_(std::move(core)) {}

base::Result<std::unique_ptr<Session>> Session::Start(Role role, int read_fd, int write_fd,
                                                      const Options& options) {
  // The descriptors are the session's from here on, also when it cannot start.
  auto refuse = [&](base::Error err) -> base::Result<std::unique_ptr<Session>> {
    ::close(read_fd);
    if (write_fd != read_fd) ::close(write_fd);
    return base::Fail(std::move(err));
  };
  // The core announces the difference of the two as an unsigned 32-bit number: one byte below the
  // initial window would wrap to 4294967295.
  if (options.max_stream_window < kInitialWindow) {
    return refuse(base::Errorf("max stream window {} is below the initial window {}",
                               options.max_stream_window, kInitialWindow));
  }
  auto link = FdLink::Create(read_fd, write_fd);
  if (!link) return refuse(link.error());
  auto core = std::make_shared<SessionCore>(role, std::move(*link), options);
  auto session = std::unique_ptr<Session>(new Session(core));
  core->Start(session->tasks_);
  return session;
}

base::Result<std::unique_ptr<Session>> Session::Client(int read_fd, int write_fd,
                                                       const Options& options) {
  return Start(Role::kClient, read_fd, write_fd, options);
}

base::Result<std::unique_ptr<Session>> Session::Server(int read_fd, int write_fd,
                                                       const Options& options) {
  return Start(Role::kServer, read_fd, write_fd, options);
}

Session::~Session() {
  ForceClose();
}

base::Result<std::shared_ptr<Stream>> Session::Open() {
  return core_->Open();
}

base::Result<std::shared_ptr<Stream>> Session::Accept() {
  return core_->Accept();
}

void Session::GoAway() {
  core_->GoAway();
}

void Session::StopTasks() {
  // Held through the join, so a second caller returns only once the tasks have ended. ForceClose
  // can still interrupt a flushing Close, because it calls Shutdown before taking this lock.
  // Calling this from one of the session's own tasks would wait for itself.
  base::MutexLock lock(stop_mu_);
  if (stopped_) return;
  tasks_.Wait();
  core_->Dispose();
  stopped_ = true;
}

base::Result<> Session::Close() {
  core_->Shutdown(ErrSessionShutdown, GoAwayReason::kNormal);
  StopTasks();
  auto err = core_->Err();
  // The core keeps the first error, so if the peer's input ended earlier, that is what comes back
  // here.
  if (err && !err->SameAs(ErrSessionShutdown)) return base::Fail(*err);
  return {};
}

void Session::ForceClose() {
  core_->Shutdown(ErrSessionShutdown, std::nullopt);
  StopTasks();
}

const base::Signal& Session::Done() const {
  return core_->Done();
}

std::optional<base::Error> Session::Err() const {
  return core_->Err();
}

std::size_t Session::NumStreams() const {
  return core_->NumStreams();
}

}  // namespace belmoric::yamux
