#include "internal/modules/plugin_runtime/session/host_session.h"

#include "internal/yamux/errors.h"

namespace belmoric::plugin_runtime {

base::Result<std::unique_ptr<HostSession>> HostSession::New(int stdin_write, int stdout_read,
                                                            const yamux::Options& options) {
  // The session takes both descriptors over even when it fails to start.
  auto session = yamux::Session::Client(stdout_read, stdin_write, options);
  if (!session) return base::Fail(session.error());
  return std::unique_ptr<HostSession>(new HostSession(std::move(*session)));
}

HostSession::~HostSession() {
  (void)ForceClose();
}

base::Result<std::shared_ptr<yamux::Stream>> HostSession::Accept() {
  return session_->Accept();
}

base::Result<std::shared_ptr<yamux::Stream>> HostSession::Dial() {
  return session_->Open();
}

base::Result<> HostSession::Close() {
  return ForceClose();
}

base::Result<> HostSession::ForceClose() {
  // At once, sending nothing more: a plugin that stopped reading leaves the session's writer
  // blocked on the full pipe, and a flushing close would wait behind it for the write time-out.
  // A second call waits for the first to have stopped the session's tasks.
  session_->ForceClose();
  auto err = session_->Err();
  if (err && !err->SameAs(yamux::ErrSessionShutdown)) return base::Fail(*err);
  return {};
}

bool HostSession::EndedByAgent() const {
  auto err = session_->Err();
  return err && base::Is(*err, yamux::ErrSessionShutdown);
}

}  // namespace belmoric::plugin_runtime
