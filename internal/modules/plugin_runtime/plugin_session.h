#pragma once

#include <functional>
#include <memory>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/modules/plugin_runtime/session/stream_budget.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace belmoric::plugin_runtime {

// The multiplexed connection over one plugin's standard input and output, as the runtime uses
// it: every stream the plugin opens is served by the instance's gRPC server.
class PluginSession {
 public:
  virtual ~PluginSession() = default;

  // Hands each stream the plugin opens to `server` until the session ends, as far as `budget`
  // lets it. No error when the agent closed it (ForceClose); the cause when it ended by itself
  // (end of the plugin's output, a failed keep-alive, a protocol error).
  virtual base::Result<> Serve(grpc::Server& server, const StreamBudget& budget) = 0;

  // Ends the session at once and closes both pipes, waiting for no write towards a plugin that
  // has stopped reading; any task, any number of times.
  virtual base::Result<> ForceClose() = 0;
};

// Makes the session of one launch from the write end of the child's standard input and the read
// end of its standard output, which it then owns.
using PluginSessionFactory = std::function<base::Result<std::shared_ptr<PluginSession>>(
    base::UniqueFd child_stdin, base::UniqueFd child_stdout)>;

}  // namespace belmoric::plugin_runtime
