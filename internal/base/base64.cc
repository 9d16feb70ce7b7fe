/*
 * Turns bytes into padded base64 and back, moving three bytes or four characters at a time through
 * a 24-bit group. Decoding drops line breaks, checks the length, then walks the groups. A bad
 * character is found by its index in the text without breaks, which is then mapped back to the
 * caller's text.
 */
#include "internal/base/base64.h"

#include <expected>

namespace belmoric::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool IsLineBreak(char c) {
  return c == '\r' || c == '\n';
}

// The offset in `text` of the `index`-th byte that is no line break.
std::size_t OffsetSkippingLineBreaks(std::string_view text, std::size_t index) {
  std::size_t offset = 0;
  for (; offset < text.size(); ++offset) {
    if (IsLineBreak(text[offset])) continue;
    // The count drops only on kept bytes: in "YWJj\r\nY-I=" index 5 passes two breaks and gives
    // offset 7.
    if (index-- == 0) break;
  }
  return offset;
}

// Decodes text without line breaks; on a bad byte, fails with its index in `compact`.
std::expected<std::string, std::size_t> DecodeCompact(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() / 4 * 3);
  for (std::size_t i = 0; i < compact.size(); i += 4) {
    const bool last = i + 4 == compact.size();
    std::size_t padding = 0;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = compact[i + k];
      // Padding counts only in the final group, as its last one or two characters; the '=' of
      // "YQ=A" falls through to Sextet and fails at index 2.
      if (c == '=' && last && k >= 2 && (k == 3 || compact[i + 3] == '=')) {
        ++padding;
        group <<= 6;
        continue;
      }
      const int value = Sextet(c);
      if (value < 0 || padding > 0) return std::unexpected(i + k);
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    for (std::size_t k = 0; k < 3 - padding; ++k) {
      out += static_cast<char>((group >> (16 - 8 * k)) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Without the cast, a byte from 0x80 up could sign-extend and overwrite the earlier bytes of
      // the group.
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // n bytes fill n + 1 characters: "a" gives 'Y', 'Q' and two '='.
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string compact;
  const bool wrapped = text.find_first_of("\r\n") != std::string_view::npos;
  if (wrapped) {
    compact.reserve(text.size());
    for (const char c : text) {
      if (!IsLineBreak(c)) compact += c;
    }
  }
  const std::string_view groups = wrapped ? std::string_view(compact) : text;
  // DecodeCompact reads four characters per step, so a partial group must be refused here.
  if (groups.size() % 4 != 0) return Fail(Error("illegal base64 data: length"));
  auto decoded = DecodeCompact(groups);
  if (!decoded) {
    return Fail(Errorf("illegal base64 data at input byte {}",
                       OffsetSkippingLineBreaks(text, decoded.error())));
  }
  return std::move(*decoded);
}

}  // namespace belmoric::base
