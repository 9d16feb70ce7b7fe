#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace belmoric::fuzz {

// The size field of a header as octal digits; anything else counts as no content, which only
// makes the walk below visit the next block as a header.
inline uint64_t HeaderSize(const uint8_t* block) {
  uint64_t size = 0;
  for (size_t i = 124; i < 136 && block[i] >= '0' && block[i] <= '7'; ++i)
    size = size * 8 + (block[i] - '0');
  return size;
}

// Rewrites the checksum of each header met walking the archive as a reader does (a header, then
// its content in whole blocks). Without this nearly every mutation of a header field ends at the
// checksum test and the fuzzer never reaches what the fields mean.
inline void FixTarChecksums(uint8_t* data, size_t size) {
  constexpr size_t kBlock = 512;
  size_t offset = 0;
  while (size >= kBlock && offset <= size - kBlock) {
    uint8_t* block = data + offset;
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlock; ++i)
      sum += block[i];
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum & 0777777);
    std::memcpy(block + 148, checksum, 7);
    const uint64_t content = HeaderSize(block);
    if (content > size) return;
    offset += kBlock + (content + kBlock - 1) / kBlock * kBlock;
  }
}

// Mutates as libFuzzer does, then repairs the checksums of most results; the rest keep
// whatever checksums the mutation left, so that their refusal is exercised too.
inline size_t MutateTar(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  size = LLVMFuzzerMutate(data, size, max_size);
  if (seed % 8 != 0) FixTarChecksums(data, size);
  return size;
}

}  // namespace belmoric::fuzz
