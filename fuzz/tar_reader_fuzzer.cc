/*
 * Feeds arbitrary bytes to the tar reader as an archive and aborts when its answers contradict
 * each other. Failure or end of archive is an accepted result for malformed input; only a broken
 * count or size bound fails the run. Entries are alternately read to their end and left unread, so
 * Next must also step over unconsumed content.
 */
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "fuzz/memory_source.h"
#include "fuzz/tar_mutator.h"
#include "internal/shared/tar_reader.h"

using belmoric::shared::TarReader;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size,
                                          unsigned int seed) {
  return belmoric::fuzz::MutateTar(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  belmoric::fuzz::MemorySource source(std::string_view(reinterpret_cast<const char*>(data), size));
  TarReader reader(source);
  // Every entry takes at least one header block of the input.
  for (size_t entries = 0;; ++entries) {
    // Also bounds the loop: 1024 bytes allow two entries, so a third one trips this at entries ==
    // 3.
    FUZZ_CHECK(entries <= size / 512, "more entries than header blocks");
    auto next = reader.Next();
    if (!next || !*next) return 0;
    FUZZ_CHECK((*next)->size >= 0, "negative entry size");
    // Read the content of every other entry; the rest is skipped by Next.
    if (entries % 2 == 1) continue;
    int64_t read = 0;
    std::array<char, 700> buffer;
    for (;;) {
      auto n = reader.ReadContent(buffer);
      if (!n) return 0;
      if (*n == 0) break;
      read += static_cast<int64_t>(*n);
      FUZZ_CHECK(read <= (*next)->size, "content longer than the declared size");
    }
    // Other types may yield fewer bytes than they declare, so only the upper bound holds for them.
    if ((*next)->type == belmoric::shared::kTarTypeRegular) {
      FUZZ_CHECK(read == (*next)->size, "regular file content shorter than its size");
    }
  }
}
