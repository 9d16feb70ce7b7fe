/*
 * Checks what FallbackWriter puts on the output, on the fallback and in its result when writes to
 * the output fail. ScriptedOutput plays the failing output, taking one scripted outcome per write,
 * while a MemoryWriter stands behind it and records the notices and the rescued records in order.
 * The tests cover single and repeated failures, the limit on notices under a simulated clock, and
 * a fallback that fails as well.
 */
#include "internal/logging/fallback_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "internal/base/testing/simulated_clock.h"
#include "internal/logging/test_support.h"

namespace belmoric::logging {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// How the output takes one write.
enum class Outcome { kWritten, kLineFailed, kUnavailable };

// An output whose writes turn out as scripted, one outcome per write; what it took it keeps.
class ScriptedOutput final : public Writer {
 public:
  // Outcomes are used up from the front, one per write, so a test must script at least as many as
  // it writes: front() on an empty deque is undefined.
  explicit ScriptedOutput(std::vector<Outcome> outcomes)
      : outcomes_(outcomes.begin(), outcomes.end()) {}

  base::Result<> Write(std::string_view bytes) override {
    const Outcome outcome = outcomes_.front();
    outcomes_.pop_front();
    switch (outcome) {
      case Outcome::kWritten:
        taken.emplace_back(bytes);
        return {};
      case Outcome::kLineFailed:
        return base::Fail(base::Error("write /logs/agent.log: no space left on device"));
      case Outcome::kUnavailable:
        // This error carries ErrOutputUnavailable beside the mkdir error. The notice quotes
        // Message(), and kBroken expects the mkdir text there just once.
        return base::Fail(base::WrapBoth(base::Error("mkdir /logs: permission denied"),
                                         ErrOutputUnavailable, "mkdir /logs: permission denied"));
    }
    return {};
  }

  std::vector<std::string> taken;

 private:
  std::deque<Outcome> outcomes_;
};

// The notices are compared whole, so these strings must follow the format strings in
// fallback_writer.cc to the letter, the closing line feed included.
const std::string kBroken =
    "log output /logs/agent.log cannot be written (mkdir /logs: permission denied); its records "
    "go to standard error until it works again\n";
const std::string kFull =
    "log output /logs/agent.log cannot be written (write /logs/agent.log: no space left on "
    "device); its records go to standard error until it works again\n";
const std::string kWorksAgain =
    "log output /logs/agent.log works again; its records no longer go to standard error\n";

TEST(FallbackWriterTest, StandardErrorTakesTheRecordsOfAnOutputThatCannotBeWritten) {
  using enum Outcome;
  struct Case {
    std::string name;
    std::vector<Outcome> outcomes;
    std::vector<std::string> on_output;
    // Notices and records share one list, so a case also checks their order: the failure notice
    // comes before the record that caused it, and the recovery notice before the next failure.
    std::vector<std::string> on_fallback;
    // Which writes (by their record) reported a failure to the caller.
    std::vector<std::string> failed;
  };
  // Records are named r1, r2 and so on by position. In the five-write case r1 fails (kBroken, r1),
  // r2 succeeds (kWorksAgain), r3 passes quietly, r4 fails (kFull, r4) and r5 succeeds
  // (kWorksAgain), which leaves r2, r3 and r5 on the output.
  const std::vector<Case> cases = {
      {"a healthy output", {kWritten, kWritten}, {"r1", "r2"}, {}, {}},
      {"one failed line between good ones is reported and kept",
       {kWritten, kLineFailed, kWritten},
       {"r1", "r3"},
       {kFull, "r2", kWorksAgain},
       {}},
      {"an output that cannot be opened is reported at its first record",
       {kUnavailable, kUnavailable, kUnavailable},
       {},
       {kBroken, "r1", "r2", "r3"},
       {}},
      {"a full disk is reported at its first failed record",
       {kLineFailed, kLineFailed, kLineFailed},
       {},
       {kFull, "r1", "r2", "r3"},
       {}},
      {"an output that works again gets its records back",
       {kUnavailable, kWritten, kWritten, kLineFailed, kWritten},
       {"r2", "r3", "r5"},
       {kBroken, "r1", kWorksAgain, kFull, "r4", kWorksAgain},
       {}},
      {"an output that breaks again is reported again",
       {kUnavailable, kWritten, kUnavailable},
       {"r2"},
       {kBroken, "r1", kWorksAgain, kBroken, "r3"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto output = std::make_shared<ScriptedOutput>(c.outcomes);
    auto fallback = std::make_shared<testing::MemoryWriter>();
    FallbackWriter writer(output, "/logs/agent.log", fallback);
    std::vector<std::string> failed;
    for (std::size_t i = 1; i <= c.outcomes.size(); ++i) {
      const std::string record = "r" + std::to_string(i);
      // A record rescued by the fallback counts as written, which is why each case expects this
      // list to be empty.
      if (!writer.Write(record)) failed.push_back(record);
    }
    EXPECT_THAT(output->taken, ElementsAreArray(c.on_output));
    EXPECT_THAT(fallback->Writes(), ElementsAreArray(c.on_fallback));
    EXPECT_THAT(failed, ElementsAreArray(c.failed));
  }
}

// An output that fails now and then, every other write: the reports of its failures come in a
// burst of pairs, then hold back until an interval passes, and the next one counts the failures
// left unreported. Every record it failed to take is on the fallback all the same.
TEST(FallbackWriterTest, TheReportsOfAFlappingOutputAreLimited) {
  base::testing::SimulatedClock clock;
  std::vector<Outcome> outcomes;
  // Even i fails, and records are numbered from 1, so the odd records r1 to r13 are the seven that
  // fail.
  for (int i = 0; i < 14; ++i)
    outcomes.push_back(i % 2 == 0 ? Outcome::kLineFailed : Outcome::kWritten);
  auto output = std::make_shared<ScriptedOutput>(outcomes);
  auto fallback = std::make_shared<testing::MemoryWriter>();
  FallbackWriter writer(output, "/logs/agent.log", fallback, std::nullopt,
                        {.burst = 3, .interval = 60s}, clock);
  auto write = [&](int from, int to) {
    // A failed ASSERT_TRUE leaves the lambda and not the test, so the comparisons below still run.
    for (int i = from; i <= to; ++i)
      ASSERT_TRUE(writer.Write("r" + std::to_string(i)));
  };
  // The failures of r1, r3 and r5 use up the burst of 3. Those of r7 and r9 get no notice, and
  // neither do the recoveries at r8 and r10, so the two records stand alone on the fallback.
  write(1, 10);
  EXPECT_THAT(fallback->Writes(), ElementsAreArray(std::vector<std::string>{
                                      kFull, "r1", kWorksAgain, kFull, "r3", kWorksAgain, kFull,
                                      "r5", kWorksAgain, "r7", "r9"}));
  // At 59 seconds the interval is not over and r11 goes unannounced as well. One second more
  // completes the 60, so r13 is announced with a count of 3, for r7, r9 and r11.
  clock.Advance(59s);
  write(11, 12);
  clock.Advance(1s);
  write(13, 14);
  EXPECT_THAT(fallback->Writes(),
              ElementsAreArray(std::vector<std::string>{
                  kFull, "r1", kWorksAgain, kFull, "r3", kWorksAgain, kFull, "r5", kWorksAgain,
                  "r7", "r9", "r11",
                  "log output /logs/agent.log cannot be written (write "
                  "/logs/agent.log: no space left on device); its records go to "
                  "standard error until it works again (3 failures since the last "
                  "report were not reported)\n",
                  "r13", kWorksAgain}));
}

TEST(FallbackWriterTest, AFallbackThatFailsTooIsTheWritesFailure) {
  auto output = std::make_shared<ScriptedOutput>(std::vector{Outcome::kUnavailable});
  // This MemoryWriter refuses its writes with the given text. The notice is lost without a word,
  // and the failure of r1 itself is what the caller sees, in place of the mkdir error.
  FallbackWriter writer(output, "/logs/agent.log",
                        std::make_shared<testing::MemoryWriter>("write /dev/stderr: broken pipe"));
  auto written = writer.Write("r1");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), "write /dev/stderr: broken pipe");
}

}  // namespace
}  // namespace belmoric::logging
