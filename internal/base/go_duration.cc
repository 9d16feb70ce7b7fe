#include "internal/base/go_duration.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "internal/base/ascii.h"

namespace belmoric::base {
namespace {

// Writes `value` right-aligned ending just before `end`, returning where it starts.
char* PutDigits(char* end, std::uint64_t value) {
  do {
    *--end = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return end;
}

constexpr std::uint64_t kPowersOfTen[] = {
    1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000, 100'000'000, 1'000'000'000};

// Writes the `kPrecision` lowest decimal digits of `value` as a fraction before `end` ("." and
// the digits, trailing zeros dropped, nothing when all are zero), and returns where it starts
// together with the value without those digits. The precision is a constant of each call, so
// that the divisions become multiplications.
template <int kPrecision>
char* PutFraction(char* end, std::uint64_t& value) {
  // Most durations that get written are whole units (30s, 250ms): one division settles them.
  constexpr std::uint64_t kUnit = kPowersOfTen[kPrecision];
  if (value % kUnit == 0) {
    value /= kUnit;
    return end;
  }
  bool significant = false;
  for (int i = 0; i < kPrecision; ++i) {
    const auto digit = static_cast<char>(value % 10);
    significant = significant || digit != 0;
    if (significant) *--end = static_cast<char>('0' + digit);
    value /= 10;
  }
  if (significant) *--end = '.';
  return end;
}

// The quoting of the time package's error texts: bytes of non-ASCII characters and controls as
// \xhh, the quote and the backslash escaped.
std::string QuoteForTimeError(std::string_view text) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || byte < 0x20) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::optional<std::uint64_t> UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;

}  // namespace

void AppendDurationString(std::string& out, std::chrono::nanoseconds duration) {
  // The text is written backwards to end at `end`; the longest is "-2562047h47m16.854775808s".
  // It is then copied as a block of kCopied bytes, which the room after `end` keeps in bounds.
  constexpr std::size_t kCopied = 32;
  std::array<char, 2 * kCopied> buf{};
  char* const end = buf.data() + kCopied;
  char* p = end;
  const std::int64_t count = duration.count();
  const bool negative = count < 0;
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(count) : count;

  if (u < 1'000'000'000) {
    if (u == 0) {
      out += "0s";
      return;
    }
    // Below one second: a fraction of the largest unit that the value reaches.
    if (u < 1'000) {
      *--p = 's';
      *--p = 'n';
    } else if (u < 1'000'000) {
      *--p = 's';
      *--p = '\xb5';
      *--p = '\xc2';
      p = PutFraction<3>(p, u);
    } else {
      *--p = 's';
      *--p = 'm';
      p = PutFraction<6>(p, u);
    }
    p = PutDigits(p, u);
  } else {
    *--p = 's';
    p = PutFraction<9>(p, u);
    p = PutDigits(p, u % 60);
    u /= 60;
    if (u > 0) {
      *--p = 'm';
      p = PutDigits(p, u % 60);
      u /= 60;
      if (u > 0) {
        *--p = 'h';
        p = PutDigits(p, u);
      }
    }
  }
  if (negative) *--p = '-';
  // A block of fixed size is copied without a call into the C library; the bytes past the text
  // are dropped again by the size returned.
  const std::size_t old_size = out.size();
  const std::size_t size = old_size + static_cast<std::size_t>(end - p);
  out.resize_and_overwrite(old_size + kCopied, [&](char* data, std::size_t) {
    std::memcpy(data + old_size, p, kCopied);
    return size;
  });
}

std::string DurationString(std::chrono::nanoseconds duration) {
  std::string out;
  AppendDurationString(out, duration);
  return out;
}

Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] {
    return Fail(Error("time: invalid duration " + QuoteForTimeError(original)));
  };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsAsciiDigit(text[0]))) return invalid();

    // Integer part; a value that passes 2^63 is an overflow.
    std::uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsAsciiDigit(text[i]); ++i) {
      if (whole > kMagnitudeLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMagnitudeLimit) return invalid();
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what 63 bits hold are read but do not count.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && IsAsciiDigit(text[i]); ++i) {
        if (overflow) continue;
        if (fraction > (kMagnitudeLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kMagnitudeLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      text.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return invalid();

    i = 0;
    while (i < text.size() && text[i] != '.' && !IsAsciiDigit(text[i]))
      ++i;
    if (i == 0) {
      return Fail(Error("time: missing unit in duration " + QuoteForTimeError(original)));
    }
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::optional<std::uint64_t> unit = UnitNanoseconds(unit_text);
    if (!unit) {
      return Fail(Error("time: unknown unit " + QuoteForTimeError(unit_text) + " in duration " +
                        QuoteForTimeError(original)));
    }
    if (whole > kMagnitudeLimit / *unit) return invalid();
    std::uint64_t value = whole * *unit;
    if (fraction > 0) {
      // The fraction is scaled in double precision, which also decides its rounding (toward
      // zero): "1.0000000005s" is exactly one second.
      value += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                          (static_cast<double>(*unit) / scale));
      if (value > kMagnitudeLimit) return invalid();
    }
    total += value;
    if (total > kMagnitudeLimit) return invalid();
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMagnitudeLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace belmoric::base
