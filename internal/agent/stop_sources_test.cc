/*
 * Checks which cause ends the wait for each stop source, using real signals sent to the test
 * process itself. The close-once sources are made afresh for each case, but the signal pipe and
 * its handlers belong to the process. Tests that raise signals therefore empty the pipe first, and
 * again when they leave bytes behind.
 */
#include "internal/agent/stop_sources.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/agent/signal_handling.h"
#include "internal/base/task_group.h"

namespace belmoric::agent {
namespace {

using namespace std::chrono_literals;

// Fresh sources around the process-wide signal pipe.
struct Sources {
  base::Signal archive;
  base::Signal deleted;
  base::Signal service_manager;
  ShutdownRequestQueue shutdown_requests;

  // The view holds references, so this object must outlive any wait that uses it. The first call
  // also installs the signal handlers for the whole process.
  StopSources View() {
    return {archive, deleted, service_manager, shutdown_requests, setupSignalHandling()};
  }
};

void drainSignalPipe() {
  unsigned char byte;
  // The read end is non-blocking: once the pipe is empty, read returns -1 and the loop ends.
  while (::read(setupSignalHandling(), &byte, 1) == 1) {
  }
}

TEST(StopSourcesTest, EachSourceEndsTheWaitWithItsCause) {
  struct Case {
    std::string name;
    std::function<void(Sources&)> trigger;
    StopCause cause;
  };
  const std::vector<Case> cases = {
      {"archive", [](Sources& s) { s.archive.Close(); }, StopCause::kArchiveRequest},
      {"delete", [](Sources& s) { s.deleted.Close(); }, StopCause::kDeleteRequest},
      {"service manager", [](Sources& s) { s.service_manager.Close(); },
       StopCause::kServiceManager},
      {"shutdown request", [](Sources& s) { ASSERT_TRUE(s.shutdown_requests.TryPut()); },
       StopCause::kShutdownRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources;
    std::optional<StopEvent> event;
    {
      // The group lives in an inner block so that it is destroyed before event is read; the test
      // relies on the waiting task having ended by then.
      base::TaskGroup waiter;
      waiter.Go("wait", [&] { event = waitForStopCause(sources.View()); });
      // May run before or after the task has begun to wait; the cause must be the same either way.
      c.trigger(sources);
    }
    ASSERT_TRUE(event);
    EXPECT_EQ(event->cause, c.cause);
  }
}

TEST(StopSourcesTest, ASourceClosedBeforeTheWaitIsTakenAtOnce) {
  Sources sources;
  sources.deleted.Close();
  EXPECT_EQ(waitForStopCause(sources.View()).cause, StopCause::kDeleteRequest);
}

TEST(StopSourcesTest, TheShutdownQueueKeepsOneRequest) {
  ShutdownRequestQueue queue;
  EXPECT_TRUE(queue.TryPut());
  // Nothing empties the queue, so its one place stays taken after the first request.
  EXPECT_FALSE(queue.TryPut());
  EXPECT_TRUE(queue.Ready().IsClosed());
}

TEST(StopSourcesTest, TheServiceManagerSignalIsOneForTheProcess) {
  EXPECT_EQ(&getServiceShutdownChan(), &getServiceShutdownChan());
  EXPECT_FALSE(getServiceShutdownChan().IsClosed());
}

// Once installed, interrupt and terminate become stop causes; later ones are taken without
// ending the process.
TEST(StopSourcesTest, SignalsBecomeStopCausesAndNeverEndTheProcess) {
  setupSignalHandling();
  // Bytes left by an earlier test would be read as this test's first signal.
  drainSignalPipe();
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    Sources sources;
    // raise returns only after the handler has run, so the byte is in the pipe before the wait
    // begins. Such a signal carries SI_TKILL and not SI_USER, so SIGTERM counts here as an
    // ordinary signal.
    ASSERT_EQ(::raise(signal_number), 0);
    StopEvent event = waitForStopCause(sources.View());
    EXPECT_EQ(event.cause, StopCause::kOsSignal);
    EXPECT_EQ(event.signal_number, signal_number);
  }
  // Signals that arrive while the agent is already stopping land in the pipe and stay unread.
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_EQ(::raise(SIGINT), 0);
  unsigned char byte = 0;
  // One byte is enough to show that the signals reached the pipe; the other is drained.
  EXPECT_EQ(::read(setupSignalHandling(), &byte, 1), 1);
  drainSignalPipe();
}

// The service manager stops a service with SIGTERM from process 1; the kernel lets a process send
// itself a signal that reads as coming from any sender.
TEST(StopSourcesTest, TheServiceManagersTerminateIsACauseOfItsOwn) {
  struct Case {
    std::string name;
    int signal_number;
    pid_t sender;
    StopCause cause;
  };
  setupSignalHandling();
  drainSignalPipe();
  // Both the signal and the sender must match: SIGTERM from process 1 is the service manager's
  // stop, while SIGTERM from 4242 or SIGINT from process 1 is an ordinary signal.
  for (const Case& c : std::vector<Case>{
           {"terminate from process 1", SIGTERM, 1, StopCause::kServiceManager},
           {"terminate from another process", SIGTERM, 4242, StopCause::kOsSignal},
           {"interrupt from process 1", SIGINT, 1, StopCause::kOsSignal},
       }) {
    SCOPED_TRACE(c.name);
    siginfo_t info{};
    info.si_signo = c.signal_number;
    info.si_code = SI_USER;
    info.si_pid = c.sender;
    info.si_uid = ::getuid();
    // Aimed at the calling thread, so the handler has run by the time the call returns. The
    // made-up sender and code reach it through info.
    ASSERT_EQ(::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::gettid(), c.signal_number, &info), 0)
        << std::strerror(errno);
    Sources sources;
    StopEvent event = waitForStopCause(sources.View());
    EXPECT_EQ(event.cause, c.cause);
    // Holds for the service manager's case too, because the marker bit is removed from the number
    // before it is returned.
    EXPECT_EQ(event.signal_number, c.signal_number);
  }
}

}  // namespace
}  // namespace belmoric::agent
