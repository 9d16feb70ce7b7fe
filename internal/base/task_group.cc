/*
 * Runs each task on a thread of its own and sends escaped exceptions to one process-wide reporter.
 * Go adds a list entry and starts a thread that names itself, runs the body guarded and marks the
 * entry finished. A later Go joins the finished threads, and Wait joins whatever is left.
 */
#include "internal/base/task_group.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "internal/base/error.h"

namespace belmoric::base {
namespace {

Mutex reporter_mu;
TaskFailureReporter& Reporter() BELMORIC_REQUIRES(reporter_mu) {
  static TaskFailureReporter reporter;
  return reporter;
}

}  // namespace

void SetTaskFailureReporter(TaskFailureReporter reporter) {
  MutexLock lock(reporter_mu);
  Reporter() = std::move(reporter);
}

void ReportTaskFailure(std::string_view task, std::string_view what) {
  TaskFailureReporter reporter;
  {
    MutexLock lock(reporter_mu);
    // Copied so that the call below runs without reporter_mu, and a reporter may itself set
    // another one.
    reporter = Reporter();
  }
  if (reporter) {
    reporter(task, what);
    return;
  }
  std::string line = fmt::format("task {} failed: {}\n", task, what);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void RunGuarded(std::string_view task, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    ReportTaskFailure(task, e.what());
  } catch (...) {
    ReportTaskFailure(task, "unknown exception");
  }
}

void NameCurrentThread(std::string_view name) {
  constexpr std::size_t kKernelNameBytes = 15;
  // pthread_setname_np refuses a longer name instead of cutting it, so the name is cut here.
  const std::string kept(name.substr(0, kKernelNameBytes));
  (void)pthread_setname_np(pthread_self(), kept.c_str());
}

void TaskGroup::Go(std::string name, std::function<void()> body) {
  std::list<std::thread> finished;
  {
    MutexLock lock(mu_);
    ReapFinishedLocked(finished);
    auto& task = tasks_.emplace_back();
    // List elements keep their address through other insertions, erasures and the splice in Wait,
    // so the thread can hold this pointer.
    auto* slot = &task;
    // Assigned under mu_, which the new thread needs to set finished, so no entry is reaped before
    // its handle is stored.
    task.thread = std::thread([this, slot, name = std::move(name), body = std::move(body)] {
      NameCurrentThread(name);
      RunGuarded(name, body);
      MutexLock lock(mu_);
      slot->finished = true;
    });
  }
  for (auto& thread : finished)
    thread.join();
}

void TaskGroup::ReapFinishedLocked(std::list<std::thread>& joinable) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      joinable.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Wait() {
  for (;;) {
    std::list<Task> tasks;
    {
      MutexLock lock(mu_);
      if (tasks_.empty()) return;
      tasks.splice(tasks.end(), tasks_);
    }
    // Joined without mu_, since each task takes it to finish and may call Go; the outer loop then
    // picks up what was added.
    for (auto& task : tasks)
      task.thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  MutexLock lock(mu_);
  std::size_t running = 0;
  // Finished entries stay listed until the next Go or Wait, so the list's size would count too
  // many.
  for (const auto& task : tasks_)
    running += task.finished ? 0 : 1;
  return running;
}

}  // namespace belmoric::base
