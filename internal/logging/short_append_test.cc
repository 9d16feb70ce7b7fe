#include "internal/logging/short_append.h"

#include <gtest/gtest.h>

#include <string>

namespace belmoric::logging {
namespace {

// The fixed-size copies read and write each piece's ends through overlapping words: every length
// around the 4-, 8-, 16- and 32-byte boundaries, after lines of every length around the string's
// own storage limits, must land exactly where an ordinary append would.
TEST(ShortAppendTest, EveryPieceLengthAfterEveryLineLength) {
  const std::string source = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  for (std::size_t before = 0; before <= 40; ++before) {
    for (std::size_t size = 0; size <= 40; ++size) {
      const std::string prefix(before, '.');
      const std::string_view piece = std::string_view(source).substr(before % 3, size);

      std::string appended = prefix;
      AppendShort(appended, piece);
      EXPECT_EQ(appended, prefix + std::string(piece)) << before << " + " << size;

      if (before == 0) {
        EXPECT_EQ(ShortString(piece), piece) << size;
      }

      std::string copied(before + size + 2, '#');
      CopyPiece(copied.data() + before, piece);
      EXPECT_EQ(copied, std::string(before, '#') + std::string(piece) + "##")
          << before << " + " << size;
    }
  }
}

TEST(ShortAppendTest, ALineBuiltFromManyPiecesKeepsEveryPiece) {
  std::string line;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = " key" + std::to_string(i) + "=v";
    AppendShort(line, piece);
    expected += piece;
  }
  EXPECT_EQ(line, expected);
}

}  // namespace
}  // namespace belmoric::logging
