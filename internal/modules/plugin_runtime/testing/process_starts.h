#pragma once

namespace belmoric::plugin_runtime::testing {

// Returns once a process started now starts a clock tick later than one started before: /proc
// gives process starts in ticks since boot, which is what the agent compares them by.
void NextStartTick();

}  // namespace belmoric::plugin_runtime::testing
