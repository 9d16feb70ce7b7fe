#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace belmoric::logging {

// Copies `piece`, of 4 to 16 bytes, to `to` with two overlapping word copies: keys and most values
// of a line are a few bytes long, and for those this costs less than a call into the C library.
inline void CopyShort(char* to, std::string_view piece) {
  const std::size_t size = piece.size();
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
}

inline bool FitsCopyShort(std::string_view piece) {
  return piece.size() >= 4 && piece.size() <= 16;
}

// Copies `piece` of any size to `to`.
inline void CopyPiece(char* to, std::string_view piece) {
  if (FitsCopyShort(piece)) {
    CopyShort(to, piece);
  } else {
    piece.copy(to, piece.size());
  }
}

// Appends `piece` to `out`, short pieces with CopyShort; longer ones take the ordinary append.
inline void AppendShort(std::string& out, std::string_view piece) {
  if (!FitsCopyShort(piece)) {
    out.append(piece);
    return;
  }
  const std::size_t old = out.size();
  const std::size_t size = old + piece.size();
  // resize_and_overwrite grows to the exact size; growing geometrically keeps a line built from
  // many pieces linear.
  if (size > out.capacity()) out.reserve(2 * size);
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    CopyShort(data + old, piece);
    return size;
  });
}

}  // namespace belmoric::logging
