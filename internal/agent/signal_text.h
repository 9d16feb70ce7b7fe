#pragma once

#include <string>

namespace belmoric::agent {

// The name of a signal as the agent writes it in records and errors: "terminated", "interrupt",
// "killed".
std::string signalText(int signal_number);

}  // namespace belmoric::agent
