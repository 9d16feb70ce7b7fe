#include "internal/cron/tzif.h"

#include <array>
#include <cstdint>

namespace belmoric::cron {
namespace {

constexpr std::string_view kMagic = "TZif";
constexpr std::size_t kHeaderSize = 44;

struct Counts {
  std::uint64_t is_ut = 0;
  std::uint64_t is_std = 0;
  std::uint64_t leap = 0;
  std::uint64_t time = 0;
  std::uint64_t type = 0;
  std::uint64_t chars = 0;

  // The size of the data block after the header, with transition times of `time_size` bytes.
  std::uint64_t DataSize(std::uint64_t time_size) const {
    return time * time_size + time + type * 6 + chars + leap * (time_size + 4) + is_std + is_ut;
  }
};

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  for (const char byte : bytes)
    value = (value << 8) | static_cast<unsigned char>(byte);
  return value;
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

}  // namespace

base::Result<TzifTail> ParseTzifTail(std::string_view content) {
  auto first = ReadHeader(content);
  if (!first) return base::Fail(first.error());
  const char version = content[4];
  if (version == '\0') return TzifTail{};

  const std::uint64_t second_header = kHeaderSize + first->DataSize(4);
  if (second_header > content.size()) return base::Fail(Malformed("short first block"));
  content.remove_prefix(second_header);
  auto counts = ReadHeader(content);
  if (!counts) return base::Fail(counts.error());
  const std::uint64_t data_size = counts->DataSize(8);
  if (data_size > content.size() - kHeaderSize) return base::Fail(Malformed("short data block"));

  TzifTail tail;
  if (counts->time > 0) {
    const std::string_view last = content.substr(kHeaderSize + (counts->time - 1) * 8, 8);
    const auto seconds = static_cast<std::int64_t>(BigEndian(last));
    tail.last_transition = date::sys_seconds(std::chrono::seconds(seconds));
  }
  std::string_view footer = content.substr(kHeaderSize + data_size);
  if (!footer.starts_with('\n')) return base::Fail(Malformed("no footer"));
  footer.remove_prefix(1);
  const std::size_t end = footer.find('\n');
  if (end == std::string_view::npos) return base::Fail(Malformed("unterminated footer"));
  tail.rule = std::string(footer.substr(0, end));
  return tail;
}

}  // namespace belmoric::cron
