#pragma once

namespace belmoric::agent {

// Makes SIGINT, SIGTERM and SIGHUP stop causes of the agent from now on: their handler writes the
// signal number as one byte into a non-blocking self-pipe that the main task reads (a signal
// arriving while the pipe is full is dropped). Installed once per process, on the first call, and
// never removed: signals after the agent has begun to stop are taken and never acted on, so they
// neither interrupt the shutdown nor end the process. Returns the read end of the pipe.
int setupSignalHandling();

// The agent writes to pipes and sockets whose reader may be gone; that must fail the write, not
// end the process.
void ignoreBrokenPipeSignal();

}  // namespace belmoric::agent
