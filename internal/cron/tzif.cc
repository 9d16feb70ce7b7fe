/*
 * Turns the bytes of a compiled time zone file into UTC offset transitions, an initial offset and
 * the footer's rule text. ParseTzif reads a header, checks that the block it announces fits, and
 * only then lets ReadData slice that block. When the version byte is not zero, the first block is
 * skipped and a second one with 8-byte times is used. Failures come back as errors from Malformed,
 * without a partial result.
 */
#include "internal/cron/tzif.h"

#include <array>
#include <cstdint>

namespace belmoric::cron {
namespace {

constexpr std::string_view kMagic = "TZif";
constexpr std::size_t kHeaderSize = 44;
constexpr std::size_t kTypeSize = 6;
// The offsets a zone file may give, in seconds (RFC 8536, 3.2).
constexpr std::int64_t kLowestOffset = -89999;
constexpr std::int64_t kHighestOffset = 93599;

// The fields stand in the order of the header's counts, as ReadHeader fills them by position.
struct Counts {
  std::uint64_t is_ut = 0;
  std::uint64_t is_std = 0;
  std::uint64_t leap = 0;
  std::uint64_t time = 0;
  std::uint64_t type = 0;
  std::uint64_t chars = 0;

  // The size of the data block after the header, with transition times of `time_size` bytes.
  std::uint64_t DataSize(std::uint64_t time_size) const {
    // Each count comes from four bytes, so the sum cannot overflow 64 bits. With 4-byte times, 2
    // transitions, 2 types and 8 chars take 8 + 2 + 12 + 8 = 30 bytes.
    return time * time_size + time + type * kTypeSize + chars + leap * (time_size + 4) + is_std +
           is_ut;
  }
};

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes)
    value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
}

// Two's complement of `bytes` bytes.
std::int64_t Signed(std::string_view bytes) {
  const std::uint64_t value = BigEndian(bytes);
  const unsigned bits = 8 * static_cast<unsigned>(bytes.size());
  // The bytes ff ff b9 b0 give 4294949296 - 2^32 = -18000. Eight bytes skip this branch, since a
  // shift by 64 is undefined; the cast below yields the sign.
  if (bits < 64 && (value >> (bits - 1)) != 0) {
    return static_cast<std::int64_t>(value) - (std::int64_t{1} << bits);
  }
  return static_cast<std::int64_t>(value);
}

base::Error Malformed(std::string_view why) {
  return base::Errorf("malformed zone file: {}", why);
}

base::Result<Counts> ReadHeader(std::string_view content) {
  if (content.size() < kHeaderSize || !content.starts_with(kMagic)) {
    return base::Fail(Malformed("no header"));
  }
  std::array<std::uint64_t, 6> values{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    values[i] = BigEndian(content.substr(20 + 4 * i, 4));
  }
  return Counts{values[0], values[1], values[2], values[3], values[4], values[5]};
}

// The transitions and the first local time type of a data block whose times have `time_size`
// bytes; `data` begins with the block.
base::Result<Tzif> ReadData(std::string_view data, const Counts& counts, std::size_t time_size) {
  // Without this check, offsets.front() below would read an empty vector.
  if (counts.type == 0) return base::Fail(Malformed("no local time type"));
  const std::string_view times = data.substr(0, counts.time * time_size);
  const std::string_view indices = data.substr(times.size(), counts.time);
  const std::string_view types =
      data.substr(times.size() + indices.size(), counts.type * kTypeSize);
  std::vector<std::chrono::seconds> offsets;
  for (std::uint64_t i = 0; i < counts.type; ++i) {
    // Only the offset, the first four of a type's six bytes, is used.
    const std::int64_t offset = Signed(types.substr(i * kTypeSize, 4));
    if (offset < kLowestOffset || offset > kHighestOffset) {
      return base::Fail(Malformed("offset out of range"));
    }
    offsets.emplace_back(offset);
  }
  Tzif tzif;
  tzif.initial_offset = offsets.front();
  for (std::uint64_t i = 0; i < counts.time; ++i) {
    const date::sys_seconds at(
        std::chrono::seconds(Signed(times.substr(i * time_size, time_size))));
    const auto type = static_cast<unsigned char>(indices[i]);
    if (type >= offsets.size()) return base::Fail(Malformed("transition to an unknown type"));
    // Times must strictly ascend, so a repeated instant is rejected too.
    if (!tzif.transitions.empty() && at <= tzif.transitions.back().at) {
      return base::Fail(Malformed("transitions out of order"));
    }
    tzif.transitions.push_back({at, offsets[type]});
  }
  return tzif;
}

}  // namespace

base::Result<Tzif> ParseTzif(std::string_view content) {
  auto first = ReadHeader(content);
  if (!first) return base::Fail(first.error());
  const std::uint64_t first_size = first->DataSize(4);
  // The subtraction cannot wrap, because ReadHeader has already required a full header.
  if (first_size > content.size() - kHeaderSize) return base::Fail(Malformed("short first block"));
  // A version byte of zero means there is no second block or footer, so the rule stays unset.
  if (content[4] == '\0') return ReadData(content.substr(kHeaderSize), *first, 4);

  content.remove_prefix(kHeaderSize + first_size);
  auto counts = ReadHeader(content);
  if (!counts) return base::Fail(counts.error());
  const std::uint64_t data_size = counts->DataSize(8);
  if (data_size > content.size() - kHeaderSize) return base::Fail(Malformed("short data block"));
  auto tzif = ReadData(content.substr(kHeaderSize), *counts, 8);
  if (!tzif) return tzif;
  std::string_view footer = content.substr(kHeaderSize + data_size);
  if (!footer.starts_with('\n')) return base::Fail(Malformed("no footer"));
  footer.remove_prefix(1);
  // The rule is the text between two newlines; it may be empty, and bytes after the second newline
  // are ignored.
  const std::size_t end = footer.find('\n');
  if (end == std::string_view::npos) return base::Fail(Malformed("unterminated footer"));
  tzif->rule = std::string(footer.substr(0, end));
  return tzif;
}

}  // namespace belmoric::cron
