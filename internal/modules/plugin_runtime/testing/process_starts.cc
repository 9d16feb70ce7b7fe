#include "internal/modules/plugin_runtime/testing/process_starts.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace belmoric::plugin_runtime::testing {
namespace {

std::uint64_t bootTicks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticks +
         static_cast<std::uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}

}  // namespace

void NextStartTick() {
  using namespace std::chrono_literals;
  // A tick is a hundredth of a second on every kernel the agent runs on: no event marks it.
  const std::uint64_t now = bootTicks();
  while (bootTicks() == now)
    std::this_thread::sleep_for(1ms);
}

}  // namespace belmoric::plugin_runtime::testing
