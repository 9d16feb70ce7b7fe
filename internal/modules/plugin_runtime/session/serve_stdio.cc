#include "internal/modules/plugin_runtime/session/serve_stdio.h"

#include <grpcpp/server_posix.h>

#include "internal/base/fd_hand_over.h"
#include "internal/yamux/bridge/socket_bridges.h"

namespace belmoric::plugin_runtime {

base::Result<> ServeStdio(HostSession& session, grpc::Server& server, std::size_t max_streams,
                          const std::function<void()>& refused) {
  yamux::SocketBridges bridges;
  for (;;) {
    auto stream = session.Accept();
    if (!stream) {
      bridges.Stop();
      if (session.EndedByAgent()) return {};
      return base::Fail(base::Wrap(stream.error(), "plugin stdio session ended"));
    }
    if (bridges.Active() >= max_streams) {
      (*stream)->Reset();
      if (refused) refused();
      continue;
    }
    auto fd = bridges.Attach(std::move(*stream));
    if (!fd) continue;
    // The server takes the descriptor over.
    grpc::AddInsecureChannelFromFd(&server, base::HandOverFd(*fd));
  }
}

}  // namespace belmoric::plugin_runtime
