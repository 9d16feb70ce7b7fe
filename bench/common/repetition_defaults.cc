/*
 * Copies the program's arguments and puts the default flags right after the program name, unless
 * some argument already starts with the repetitions flag.
 */
#include "bench/common/repetition_defaults.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace belmoric::bench {

std::vector<char*> WithRepetitionDefaults(int argc, char** argv, int repetitions) {
  // Owned for the whole run: the benchmark library keeps pointers into its arguments.
  static std::string repeat;
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  std::vector<char*> args(argv, argv + argc);
  const bool asked = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_repetitions");
  });
  if (!asked && !args.empty()) {
    repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    // Flags are parsed in order and the last one wins, so the caller's own interleaving or
    // aggregates flag still overrides these.
    args.insert(args.begin() + 1, {repeat.data(), interleaving, aggregates});
  }
  args.push_back(nullptr);
  return args;
}

}  // namespace belmoric::bench
