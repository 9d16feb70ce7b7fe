#include "internal/process/open_file_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace belmoric::process {
namespace {

// The kernel refuses a limit whose hard value is above fs.nr_open, whatever the caller's
// privilege: what the agent asks for never is.
TEST(OpenFileLimitTest, TheSoftLimitGoesUpToTheHardOneWithinTheKernelsCeiling) {
  struct Case {
    const char* name;
    OpenFileLimit current;
    std::uint64_t nr_open;
    OpenFileLimit want;
  } cases[] = {
      {"a service manager's default", {1024, 524288}, 1048576, {524288, 524288}},
      {"already raised", {524288, 524288}, 1048576, {524288, 524288}},
      {"a hard limit above a ceiling lowered since", {1024, 4096}, 2048, {2048, 2048}},
      {"an unlimited hard limit", {1024, RLIM_INFINITY}, 1048576, {1048576, 1048576}},
      {"a soft limit above the ceiling, left as it is", {4096, 8192}, 2048, {4096, 8192}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenFileLimit got = RaisedOpenFileLimit(c.current, c.nr_open);
    EXPECT_EQ(got.soft, c.want.soft);
    EXPECT_EQ(got.hard, c.want.hard);
  }
}

}  // namespace
}  // namespace belmoric::process
