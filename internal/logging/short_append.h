#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace belmoric::logging {

// Copies `piece`, of 1 to 32 bytes, to `to` with two overlapping copies of a fixed size: keys,
// values, the time and most messages of a line are that short, and for those this costs less
// than a call into the C library.
inline void CopyShort(char* to, std::string_view piece) {
  const std::size_t size = piece.size();
  const char* from = piece.data();
  const auto copy_ends = [&]<std::size_t kWord>() {
    char head[kWord], tail[kWord];
    std::memcpy(head, from, kWord);
    std::memcpy(tail, from + size - kWord, kWord);
    std::memcpy(to, head, kWord);
    std::memcpy(to + size - kWord, tail, kWord);
  };
  if (size >= 16) {
    copy_ends.template operator()<16>();
  } else if (size >= 8) {
    copy_ends.template operator()<8>();
  } else if (size >= 4) {
    copy_ends.template operator()<4>();
  } else {
    // One to three bytes: the first, the middle and the last cover them all.
    const char first = from[0], middle = from[size / 2], last = from[size - 1];
    to[0] = first;
    to[size / 2] = middle;
    to[size - 1] = last;
  }
}

inline bool FitsCopyShort(std::string_view piece) {
  return !piece.empty() && piece.size() <= 32;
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

// A string holding `text`, a short one copied without a call into the C library: the keys of a
// record are made this way on every logging call, and inlined there, the copy of a key whose
// length is known while compiling shrinks to a few moves.
[[gnu::always_inline]] inline std::string ShortString(std::string_view text) {
  std::string made;
  if (!FitsCopyShort(text)) {
    made.assign(text);
    return made;
  }
  made.resize_and_overwrite(text.size(), [&](char* data, std::size_t) {
    CopyShort(data, text);
    return text.size();
  });
  return made;
}

}  // namespace belmoric::logging
