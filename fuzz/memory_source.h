#pragma once

#include <algorithm>
#include <cstring>
#include <string_view>

#include "internal/shared/byte_source.h"

namespace belmoric::fuzz {

// Hands out the input in pieces of changing size, so that the reader's reassembly of blocks
// and bodies across short reads is exercised as well.
class MemorySource final : public shared::ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}

  base::Result<size_t> Read(std::span<char> buffer) override {
    piece_ = piece_ * 5 % 1021 + 1;
    const size_t n = std::min({buffer.size(), bytes_.size(), piece_});
    std::memcpy(buffer.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_ = 511;
};

}  // namespace belmoric::fuzz
