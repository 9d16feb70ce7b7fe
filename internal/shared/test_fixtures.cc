#include "internal/shared/test_fixtures.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace belmoric::shared::testing {

namespace fs = std::filesystem;

void RunOrFail(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_EQ(status, 0) << "command failed: " << command;
}

void BuildTar(const nlohmann::json& layout, const fs::path& out) {
  const fs::path layout_path = out.string() + ".json";
  WriteFile(layout_path, layout.dump());
  RunOrFail("/usr/bin/python3 '" BELMORIC_SHARED_TESTDATA "/make_tar.py' '" + layout_path.string() +
            "' '" + out.string() + "'");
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
  content << in.rdbuf();
  return content.str();
}

}  // namespace belmoric::shared::testing
