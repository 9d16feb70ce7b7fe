#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace belmoric::base::testing {

// The names gRPC gives the threads of its own pools, as the kernel keeps them (15 bytes). Every
// other thread of our programs is our own: the tasks of the agent are named after what they do.
inline constexpr std::array<std::string_view, 7> kGrpcThreadNames = {
    "default-executo", "resolver-execut", "event_engine",  "grpc_global_tim",
    "timer_manager",   "grpcpp_sync_ser", "nexting_thread"};

// The threads of a process by name, as /proc lists them at one moment.
class ThreadCensus {
 public:
  // Of process `pid`; of this process when it is 0. Empty once the process is gone.
  static ThreadCensus Of(pid_t pid = 0);

  long Total() const;
  long Named(std::string_view name) const;
  // The threads that are not gRPC's.
  long Own() const;
  // "name=count" for each name, for a failure's message.
  std::string Describe() const;

 private:
  std::map<std::string, long, std::less<>> by_name_;
};

}  // namespace belmoric::base::testing
