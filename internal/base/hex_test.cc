/*
 * Round-trips all 256 byte values, then checks decoding alone on mixed-case, empty and malformed
 * text.
 */
#include "internal/base/hex.h"

#include <gtest/gtest.h>

namespace belmoric::base {
namespace {

TEST(HexTest, RoundTripsEveryByteAndRefusesWhatIsNoHex) {
  std::string all;
  // An int, since an unsigned char would wrap before 256 and loop forever.
  for (int byte = 0; byte < 256; ++byte)
    all.push_back(static_cast<char>(byte));
  const std::string text = HexEncode(all);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(text.size() - 4), "feff");
  EXPECT_EQ(HexDecode(text), all);
  EXPECT_EQ(HexDecode("ABcd"), std::string("\xab\xcd"));
  EXPECT_EQ(HexDecode(""), std::string());
  // "0g" fails on its low digit, " 0" on its high one.
  for (const char* bad : {"a", "abc", "0g", " 0", "zz"}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace belmoric::base
