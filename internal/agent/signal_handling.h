#pragma once

#include <sys/types.h>

namespace belmoric::agent {

// Set in the byte of a signal that the service manager sent to stop the agent.
inline constexpr unsigned char kFromServiceManager = 0x80;

// True for SIGTERM sent by process 1 of the agent's process namespace: the service manager that
// runs it as a system service (systemd, or a container's init), stopping it.
bool isServiceManagerStop(int signal_number, int code, pid_t sender);

// Makes SIGINT, SIGTERM and SIGHUP stop causes of the agent from now on, unblocked in the calling
// thread whatever mask the agent was started with: their handler writes the
// signal number as one byte into a non-blocking self-pipe that the main task reads, with
// kFromServiceManager set for the service manager's stop (a signal arriving while the pipe is full
// is dropped). Installed once per process, on the first call, and never removed: signals after
// the agent has begun to stop are taken and never acted on, so they neither interrupt the
// shutdown nor end the process. Returns the read end of the pipe.
int setupSignalHandling();

// The agent writes to pipes and sockets whose reader may be gone; that must fail the write, not
// end the process.
void ignoreBrokenPipeSignal();

}  // namespace belmoric::agent
