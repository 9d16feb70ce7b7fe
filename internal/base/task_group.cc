#include "internal/base/task_group.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "internal/base/error.h"

namespace belmoric::base {
namespace {

std::mutex reporter_mu;
TaskFailureReporter& Reporter() {
  static TaskFailureReporter reporter;
  return reporter;
}

}  // namespace

void SetTaskFailureReporter(TaskFailureReporter reporter) {
  std::lock_guard lock(reporter_mu);
  Reporter() = std::move(reporter);
}

void ReportTaskFailure(std::string_view task, std::string_view what) {
  TaskFailureReporter reporter;
  {
    std::lock_guard lock(reporter_mu);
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

void TaskGroup::Go(std::string name, std::function<void()> body) {
  std::list<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    ReapFinishedLocked(finished);
    auto& task = tasks_.emplace_back();
    auto* slot = &task;
    task.thread = std::thread([this, slot, name = std::move(name), body = std::move(body)] {
      RunGuarded(name, body);
      std::lock_guard lock(mu_);
      slot->finished = true;
    });
  }
  for (auto& thread : finished) thread.join();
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
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      tasks.splice(tasks.end(), tasks_);
    }
    for (auto& task : tasks) task.thread.join();
  }
}

std::size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  std::size_t running = 0;
  for (const auto& task : tasks_) running += task.finished ? 0 : 1;
  return running;
}

}  // namespace belmoric::base
