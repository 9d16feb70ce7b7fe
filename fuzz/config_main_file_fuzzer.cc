/*
 * Writes each input to a real file, loads it as the main config file, and checks that each key the
 * reader stored can be looked up and formatted.
 */
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_check.h"
#include "internal/config/key_store.h"
#include "internal/config/main_file.h"
#include "internal/base/testing/temp_dir.h"

using namespace belmoric::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const belmoric::base::testing::TempDir scratch;
  const std::string path =
      scratch.Write("belmoric.conf", std::string(reinterpret_cast<const char*>(data), size), 0600);
  // A new store for each input, so that keys from an earlier one cannot satisfy the lookup.
  KeyStore store;
  if (!loadMainConfigFile(path, store)) return 0;
  // Every key read is found again, and its value has a text for the main file.
  for (const auto& [key, value] : store.layer(Layer::kMainFile)) {
    auto found = store.Lookup(key);
    FUZZ_CHECK(found.has_value(), "a key read from the file is not found");
    (void)formatConfigValue(found);
    (void)fileKeyForStoreKey(key);
  }
  return 0;
}
