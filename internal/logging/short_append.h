#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace belmoric::logging {

// Appends `piece` to `out`. Keys and most values of a line are a few bytes long; for those two
// overlapping word copies cost less than a call into the C library. Longer pieces take the
// ordinary append.
inline void AppendShort(std::string& out, std::string_view piece) {
  const std::size_t size = piece.size();
  if (size < 4 || size > 16) {
    out.append(piece);
    return;
  }
  const std::size_t old = out.size();
  // resize_and_overwrite grows to the exact size; growing geometrically keeps a line built from
  // many pieces linear.
  if (old + size > out.capacity()) out.reserve(2 * (old + size));
  out.resize_and_overwrite(old + size, [&](char* data, std::size_t) {
    char* to = data + old;
    const char* from = piece.data();
    if (size >= 8) {
      std::uint64_t head, tail;
      std::memcpy(&head, from, 8);
      std::memcpy(&tail, from + size - 8, 8);
      std::memcpy(to, &head, 8);
      std::memcpy(to + size - 8, &tail, 8);
    } else {
      std::uint32_t head, tail;
      std::memcpy(&head, from, 4);
      std::memcpy(&tail, from + size - 4, 4);
      std::memcpy(to, &head, 4);
      std::memcpy(to + size - 4, &tail, 4);
    }
    return old + size;
  });
}

}  // namespace belmoric::logging
