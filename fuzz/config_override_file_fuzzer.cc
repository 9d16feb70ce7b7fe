/*
 * Loads each input as the override file and parses the same text directly; both must accept it or
 * both refuse it. Accepted text then goes through key lookups and the line editor.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "internal/config/key_store.h"
#include "internal/config/override_file.h"
#include "internal/base/testing/temp_dir.h"

using namespace belmoric::config;

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // With <= a final newline yields an empty last line: "a\n" gives "a" and "", and empty text
  // gives one empty line. When no newline is left, end is text.size(), so the next start ends the
  // loop.
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const belmoric::base::testing::TempDir scratch;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string path = scratch.Write(std::string(kOverrideFileName), text, 0600);

  KeyStore store;
  auto loaded = loadOverrideConfigFile(path, store);
  auto parsed = ParseTOML(text, path);
  FUZZ_CHECK(loaded.has_value() == parsed.has_value(), "file and text readers disagree");
  if (!parsed) return 0;
  for (const auto& [key, value] : store.layer(Layer::kOverrideFile)) {
    FUZZ_CHECK(store.Lookup(key).has_value(), "a key read from the file is not found");
  }
  // The line editor works on whatever a user left in the file.
  (void)EditOverrideLines(Lines(text), "agent", "log_level", formatTOMLValue("debug"));
  return 0;
}
