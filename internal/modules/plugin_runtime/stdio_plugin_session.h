#pragma once

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"
#include "internal/modules/plugin_runtime/plugin_session.h"

namespace belmoric::plugin_runtime {

// The session every real launch uses: our yamux client over the child's standard input and
// output (HostSession), each stream the plugin opens served by the instance's gRPC server
// (ServeStdio).
base::Result<std::shared_ptr<PluginSession>> NewStdioPluginSession(base::UniqueFd child_stdin,
                                                                   base::UniqueFd child_stdout);

}  // namespace belmoric::plugin_runtime
