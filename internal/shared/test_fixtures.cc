/*
 * Supplies the tests with archives, files and a memory measurement. Archives are made by external
 * commands run through the shell, with BuildTar first writing the layout to a JSON file that the
 * script reads. Failures are recorded as test failures rather than returned.
 */
#include "internal/shared/test_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

namespace belmoric::shared::testing {

namespace fs = std::filesystem;

void RunOrFail(const std::string& command) {
  const int status = std::system(command.c_str());
  // ASSERT leaves only this function, so a caller carries on after a failed command unless it
  // checks for the failure itself.
  ASSERT_EQ(status, 0) << "command failed: " << command;
}

void BuildTar(const nlohmann::json& layout, const fs::path& out) {
  const fs::path layout_path = out.string() + ".json";
  WriteFile(layout_path, layout.dump());
  RunOrFail("/usr/bin/python3 '" BELMORIC_SHARED_TESTDATA "/make_tar.py' '" + layout_path.string() +
            "' '" + out.string() + "'");
}

namespace {

// One "<name>: <kB> kB" line of /proc/self/status, in bytes.
int64_t StatusBytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon check prevents a match on a longer field name that merely starts with `name`.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoll(line.substr(name.size() + 1)) * 1024;
    }
  }
  ADD_FAILURE() << "no " << name << " in /proc/self/status";
  return 0;
}

}  // namespace

int64_t PeakMemoryGrowth(const std::function<void()>& run) {
  {
    // Writing 5 resets the peak (VmHWM) to the current resident size; without it, an earlier,
    // higher peak would be counted as growth. The flush forces the write so that the check sees
    // its result.
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    EXPECT_TRUE(clear.good()) << "cannot reset the peak resident size";
  }
  const int64_t before = StatusBytes("VmRSS");
  run();
  // Memory that `run` freed again still counts: 50 MiB before and a peak of 80 MiB give 30 MiB.
  return StatusBytes("VmHWM") - before;
}

void CompressZstd(const fs::path& tar, const fs::path& out, const std::string& zstd_args) {
  RunOrFail("zstd " + zstd_args + " -f -o '" + out.string() + "' '" + tar.string() + "'");
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  // A file that cannot be opened yields an empty string, just as an empty file does.
  content << in.rdbuf();
  return content.str();
}

}  // namespace belmoric::shared::testing
