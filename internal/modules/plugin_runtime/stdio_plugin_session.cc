/*
 * Adapts a HostSession over a child's two standard streams to the PluginSession interface.
 * NewStdioPluginSession creates the HostSession first and wraps it only if that succeeded; the
 * wrapper then owns it alone, and Serve and ForceClose act on that one session.
 */
#include "internal/modules/plugin_runtime/stdio_plugin_session.h"

#include <memory>
#include <utility>

#include "internal/modules/plugin_runtime/session/host_session.h"
#include "internal/modules/plugin_runtime/session/serve_stdio.h"

namespace belmoric::plugin_runtime {

namespace {

class StdioPluginSession final : public PluginSession {
 public:
  explicit StdioPluginSession(std::unique_ptr<HostSession> session)
      : session_(std::move(session)) {}

  base::Result<> Serve(grpc::Server& server, const StreamBudget& budget) override {
    return ServeStdio(*session_, server, budget);
  }
  base::Result<> ForceClose() override { return session_->ForceClose(); }

 private:
  const std::unique_ptr<HostSession> session_;
};

}  // namespace

base::Result<std::shared_ptr<PluginSession>> NewStdioPluginSession(base::UniqueFd child_stdin,
                                                                   base::UniqueFd child_stdout) {
  // The session owns both descriptors from here on, also when it cannot start.
  auto session = HostSession::New(child_stdin.release(), child_stdout.release());
  // The error is passed on, but the descriptors have already been released, so the caller cannot
  // retry with them.
  if (!session) return base::Fail(session.error());
  return std::shared_ptr<PluginSession>(std::make_shared<StdioPluginSession>(std::move(*session)));
}

}  // namespace belmoric::plugin_runtime
