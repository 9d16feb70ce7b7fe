#include "internal/modules/plugin_runtime/session/serve_stdio.h"

#include <grpcpp/server_posix.h>

#include <optional>

#include "internal/base/fd_hand_over.h"
#include "internal/yamux/bridge/socket_bridges.h"

namespace belmoric::plugin_runtime {
namespace {

// Takes the descriptors of one more stream of a plugin whose streams hold `held`; empty when the
// stream may be served, the limit it would cross otherwise. The first stream, the plugin's gRPC
// connection, is served whatever either limit says: without it the plugin cannot even register,
// and a plugin limit set below what one stream costs would otherwise keep every plugin out.
std::optional<StreamRefusal> takeStreamDescriptors(const StreamBudget& budget, std::size_t held) {
  if (held == 0) {
    if (budget.shared) budget.shared->Take(kDescriptorsPerStream);
    return std::nullopt;
  }
  if (held + kDescriptorsPerStream > budget.plugin_descriptors) {
    return StreamRefusal::kPluginLimit;
  }
  if (!budget.shared) return std::nullopt;
  if (!budget.shared->TryTake(kDescriptorsPerStream, budget.shared_descriptors)) {
    return StreamRefusal::kSharedLimit;
  }
  return std::nullopt;
}

}  // namespace

base::Result<> ServeStdio(HostSession& session, grpc::Server& server, const StreamBudget& budget) {
  yamux::SocketBridges bridges;
  auto give_back = [shared = budget.shared, released = budget.released] {
    if (shared) shared->Give(kDescriptorsPerStream);
    if (released) released();
  };
  for (;;) {
    auto stream = session.Accept();
    if (!stream) {
      bridges.Stop();
      if (session.EndedByAgent()) return {};
      return base::Fail(base::Wrap(stream.error(), "plugin stdio session ended"));
    }
    if (auto refusal = takeStreamDescriptors(budget, bridges.Active() * kDescriptorsPerStream)) {
      (*stream)->Reset();
      if (budget.refused) budget.refused(*refusal);
      continue;
    }
    auto fd = bridges.Attach(std::move(*stream), give_back);
    if (!fd) {
      give_back();
      continue;
    }
    // The server takes the descriptor over.
    grpc::AddInsecureChannelFromFd(&server, base::HandOverFd(*fd));
  }
}

}  // namespace belmoric::plugin_runtime
