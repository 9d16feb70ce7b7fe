#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

#include "internal/base/result.h"
#include "internal/modules/plugin_runtime/output/capped_line_reader.h"

namespace belmoric::plugin_runtime {

// The agent's read end of a plugin's standard error, with an event beside it that stops a
// reader blocked on it. A grandchild that inherited the write end can keep the pipe open long
// after the plugin died, so the end of output cannot be the only way out of a read.
//
// Only the reader reads and closes the pipe; Stop may come from any thread at any time, also
// before the reader starts or after it has ended.
class PluginStderrPipe final : public ByteSource {
 public:
  // Takes ownership of `fd`, also when it fails (the fd is closed then).
  static base::Result<std::shared_ptr<PluginStderrPipe>> Adopt(int fd);

  ~PluginStderrPipe() override;
  PluginStderrPipe(const PluginStderrPipe&) = delete;
  PluginStderrPipe& operator=(const PluginStderrPipe&) = delete;

  // Wakes the reader, whose reads from now on fail with ErrReaderStopped.
  void Stop();

  // Wakes the reader without ending its read: the read calls the handler given to OnNudge, on the
  // reader's thread, and goes on. Never blocks, so that a timer may call it.
  void Nudge();
  // Set by the reader, before its reads.
  void OnNudge(std::function<void()> handler) { on_nudge_ = std::move(handler); }

  // Blocks until output, the end of output, or Stop; a stop wins over pending output, so that a
  // plugin that keeps writing cannot hold its reader.
  base::Result<std::size_t> Read(std::span<char> out) override;

  // Closes the pipe; later reads end as at the end of output.
  void Close();

 private:
  PluginStderrPipe(int fd, int wake_fd, int nudge_fd)
      : fd_(fd), wake_fd_(wake_fd), nudge_fd_(nudge_fd) {}

  int fd_;
  const int wake_fd_;
  const int nudge_fd_;
  std::function<void()> on_nudge_;
};

}  // namespace belmoric::plugin_runtime
