/*
 * Takes one snapshot of a process's threads from /proc into a map of names to counts; the other
 * methods only sum, look up or print that map.
 */
#include "internal/base/testing/thread_census.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace belmoric::base::testing {

ThreadCensus ThreadCensus::Of(pid_t pid) {
  const std::string tasks = pid == 0 ? "/proc/self/task" : "/proc/" + std::to_string(pid) + "/task";
  ThreadCensus census;
  // With an error code a vanished process does not throw: the loop ends and whatever was counted
  // so far is returned.
  std::error_code error;
  for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end;
       it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read is not counted.
    if (std::getline(comm, name)) ++census.by_name_[name];
  }
  return census;
}

long ThreadCensus::Total() const {
  long total = 0;
  for (const auto& [name, count] : by_name_)
    total += count;
  return total;
}

long ThreadCensus::Named(std::string_view name) const {
  const auto found = by_name_.find(name);
  return found == by_name_.end() ? 0 : found->second;
}

long ThreadCensus::Own() const {
  long own = Total();
  // A pool name with no thread subtracts 0. With 5 threads, 2 of them named event_engine, the
  // result is 3.
  for (std::string_view name : kGrpcThreadNames)
    own -= Named(name);
  return own;
}

std::string ThreadCensus::Describe() const {
  std::string text;
  for (const auto& [name, count] : by_name_) {
    if (!text.empty()) text += ' ';
    text += name + '=' + std::to_string(count);
  }
  return text;
}

}  // namespace belmoric::base::testing
