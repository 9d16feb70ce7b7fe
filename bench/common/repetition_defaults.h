#pragma once

#include <vector>

namespace belmoric::bench {

// The program's arguments with repeated, interleaved runs as the default: unless the caller asks
// for repetitions, every benchmark runs `repetitions` times, the runs of all benchmarks shuffled
// together, and only the aggregates are reported, so that RatioReporter compares medians.
//
// On a machine shared with other work, a baseline and the implementation measured a few seconds
// apart can see different machines; one unlucky run of either moves a ratio by more than the
// differences measured. Shuffled repetitions give both the same spread of conditions, and the
// median leaves out the runs that met the worst of them.
//
// The result ends with a null pointer, as argv does; pass its size minus one as argc.
std::vector<char*> WithRepetitionDefaults(int argc, char** argv, int repetitions);

}  // namespace belmoric::bench
