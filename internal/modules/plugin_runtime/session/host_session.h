#pragma once

#include <memory>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/yamux/options.h"
#include "internal/yamux/session.h"
#include "internal/yamux/stream.h"

namespace belmoric::plugin_runtime {

// The address of both ends of a plugin's stdio connection and of its listener.
inline constexpr std::string_view kStdioAddr = "stdio";

// The agent's side of one plugin's stdio: the client of a yamux session over the child's
// standard input (we write) and standard output (we read). Every stream the plugin opens is one
// connection for the instance's gRPC server (ServeStdio).
//
// The session owns both descriptors from the moment New is called, also when it fails, and
// closes each exactly once, after its own tasks have stopped; nobody else closes them. It does not
// start, wait for or kill the process.
class HostSession {
 public:
  // `options` default to the settings of a plugin stdio session (backlog 256, keep-alive every
  // 30 s, write time-out 10 s, window 256 KiB, open 75 s, close 300 s).
  static base::Result<std::unique_ptr<HostSession>> New(int stdin_write, int stdout_read,
                                                        const yamux::Options& options = {});
  // Force-closes.
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // The next stream the plugin opened; the session's error once it has ended.
  base::Result<std::shared_ptr<yamux::Stream>> Accept();
  // A new stream towards the plugin (the runtime itself never needs one).
  base::Result<std::shared_ptr<yamux::Stream>> Dial();

  // Closes the session as the listener's close; the same as ForceClose.
  base::Result<> Close();
  // Ends the session at once and closes both pipes, sending nothing more: the plugin sees its
  // input end, and no write towards a plugin that stopped reading is waited for. Safe from any
  // thread, also while the server is serving, and more than once: every call returns the result
  // of the one close (an error when the session had ended by itself first).
  base::Result<> ForceClose();

  std::string_view Addr() const { return kStdioAddr; }

  // True when the session has ended and Close or ForceClose ended it, not the plugin: no end of
  // input, keep-alive failure or protocol error came first.
  bool EndedByAgent() const;
  // Closed when the session has ended, for whatever reason.
  const base::Signal& Done() const { return session_->Done(); }

 private:
  explicit HostSession(std::unique_ptr<yamux::Session> session) : session_(std::move(session)) {}

  const std::unique_ptr<yamux::Session> session_;
};

}  // namespace belmoric::plugin_runtime
