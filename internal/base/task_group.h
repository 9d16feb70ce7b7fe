#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::base {

// Receives the text of an exception that escaped a task body. The default writes one line to
// standard error; the logging set-up replaces it with a logger.
using TaskFailureReporter = std::function<void(std::string_view task, std::string_view what)>;
void SetTaskFailureReporter(TaskFailureReporter reporter);
void ReportTaskFailure(std::string_view task, std::string_view what);

// Runs `body`, turning any exception into a report instead of letting it end the process.
void RunGuarded(std::string_view task, const std::function<void()>& body);

// Gives the calling thread `name` (its first 15 bytes, all the kernel keeps), so that the threads
// of the agent can be told from one another, and from those of its libraries, in /proc, ps and a
// debugger.
void NameCurrentThread(std::string_view name);

// Owns a set of threads: every task started here is joined by Wait() or by the destructor.
//
// A task must not call Wait() of its own group (a thread cannot join itself); an object whose
// tasks may outlive it hands them shared ownership of what they touch instead.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `body` on a new thread named `name`. Exceptions escaping it are reported, never
  // rethrown.
  void Go(std::string name, std::function<void()> body);

  // Joins every task started so far (and those they start meanwhile).
  void Wait();

  // Tasks started and not yet finished.
  std::size_t Running() const;

 private:
  struct Task {
    std::thread thread;
    bool finished = false;  // guarded by mu_, as the element of tasks_ it is
  };

  void ReapFinishedLocked(std::list<std::thread>& joinable) BELMORIC_REQUIRES(mu_);

  mutable Mutex mu_;
  std::list<Task> tasks_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::base
