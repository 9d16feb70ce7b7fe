#pragma once

#include <cstddef>
#include <span>

#include "internal/base/result.h"

namespace belmoric::shared {

// A stream of bytes pulled in pieces. Read fills up to `buffer.size()` bytes and returns how many
// it wrote; 0 means the stream has ended (never returned for an empty buffer).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<size_t> Read(std::span<char> buffer) = 0;
};

}  // namespace belmoric::shared
