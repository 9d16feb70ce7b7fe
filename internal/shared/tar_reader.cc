/*
 * Reads a tar stream front to back, using nothing but Read on its source, and hands out one entry
 * at a time. Next skips what is left of the previous entry, folds extended headers into the header
 * they precede, and sets content_left_ and padding_left_ for the new entry. ReadContent then draws
 * on content_left_, so it serves the entry that Next returned last, and a caller may leave content
 * unread. Once the end is reached, ended_ makes later calls to Next return empty without reading.
 */
#include "internal/shared/tar_reader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "internal/base/error.h"

namespace belmoric::shared {

namespace {

constexpr size_t kBlockSize = 512;

base::Error InvalidHeader() {
  return base::Error("invalid tar header");
}
base::Error UnexpectedEof() {
  return base::Error("unexpected EOF");
}
base::Error SparseRefused() {
  return base::Error("tar: sparse entries are not supported");
}

// Does no bounds check: offset plus length must stay within the 512-byte block.
std::string_view Field(const char* block, size_t offset, size_t length) {
  return std::string_view(block + offset, length);
}

// A text field ends at its first NUL.
std::string_view TextField(std::string_view field) {
  return field.substr(0, std::min(field.find('\0'), field.size()));
}

// Octal, space or NUL padded, or GNU base-256 when the high bit of the first byte is set.
std::optional<int64_t> NumericField(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80) != 0) {
    const bool negative = (static_cast<unsigned char>(field[0]) & 0x40) != 0;
    // A negative number is gathered with its bits inverted and turned back at the end. For -2 the
    // bytes are ff ... ff fe: inverted they give 1, and ~1 is -2.
    const unsigned char invert = negative ? 0xff : 0x00;
    uint64_t value = 0;
    for (size_t i = 0; i < field.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(field[i]) ^ invert;
      if (i == 0) c &= 0x7f;
      // The shift below would push out the top byte, so a value that already uses it does not fit.
      if ((value >> 56) != 0) return std::nullopt;
      value = (value << 8) | c;
    }
    if ((value >> 63) != 0) return std::nullopt;
    return negative ? ~static_cast<int64_t>(value) : static_cast<int64_t>(value);
  }
  // The length is given because the set contains a NUL, at which a plain literal would end.
  const size_t first = field.find_first_not_of(std::string_view(" \0", 2));
  // A field of nothing but padding counts as zero.
  if (first == std::string_view::npos) return 0;
  const size_t last = field.find_last_not_of(std::string_view(" \0", 2));
  const std::string_view digits = field.substr(first, last - first + 1);
  uint64_t value = 0;
  // "0000644" and a NUL read as octal 644, which is 420. Stopping before the end means a character
  // that is not an octal digit, including padding between digits, and the field is refused.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 8);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(value);
}

// The sum covers the whole block with its own 8 bytes counted as spaces, since it was computed
// before they were filled in. Some old tar programs added signed bytes, so either sum is accepted:
// 0xe9 counts as 233 in one and -23 in the other.
bool ValidChecksum(const char* block) {
  const auto stored = NumericField(Field(block, 148, 8));
  if (!stored) return false;
  int64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < kBlockSize; ++i) {
    const bool in_field = i >= 148 && i < 156;
    unsigned_sum += in_field ? ' ' : static_cast<unsigned char>(block[i]);
    signed_sum += in_field ? ' ' : static_cast<signed char>(block[i]);
  }
  return *stored == unsigned_sum || *stored == signed_sum;
}

bool AllZero(const char* block) {
  return std::all_of(block, block + kBlockSize, [](char c) { return c == '\0'; });
}

// Types whose header is never followed by data, whatever size it declares.
bool HeaderOnly(char type) {
  return type >= '1' && type <= '6';
}

// For these four keys a NUL is refused in the value; for other keys it is refused in the key
// instead.
bool PaxValueMayHoldNul(std::string_view key) {
  return key != "path" && key != "linkpath" && key != "uname" && key != "gname";
}

// The records of an extended header that change how its entry is read; the others are checked
// and dropped, so that many records cost no memory.
bool KeptExtendedRecord(std::string_view key) {
  return key == "path" || key == "linkpath" || key == "size" || key.starts_with("GNU.sparse.");
}

// "<length> <key>=<value>\n" records, each length counting the whole record; `keep` selects
// the records stored in `records`.
template <class Keep>
base::Result<void> ParsePaxRecords(std::string_view body,
                                   std::map<std::string, std::string, std::less<>>& records,
                                   Keep keep) {
  while (!body.empty()) {
    const size_t space = body.find(' ');
    if (space == std::string_view::npos) return base::Fail(InvalidHeader());
    size_t length = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + space, length);
    // "12 path=a/b\n" is 12 bytes: space is 2 and the record is the 8 bytes from offset 3. A
    // length of space + 1 or less must be refused, or the subtraction below would wrap around.
    if (ec != std::errc() || end != body.data() + space || length <= space + 1 ||
        length > body.size() || body[length - 1] != '\n') {
      return base::Fail(InvalidHeader());
    }
    const std::string_view record = body.substr(space + 1, length - space - 2);
    body.remove_prefix(length);
    const size_t equals = record.find('=');
    if (equals == std::string_view::npos || equals == 0) return base::Fail(InvalidHeader());
    const std::string_view key = record.substr(0, equals);
    // Split at the first equals sign, so a value may contain more of them.
    const std::string_view value = record.substr(equals + 1);
    const bool has_nul = PaxValueMayHoldNul(key) ? key.find('\0') != std::string_view::npos
                                                 : value.find('\0') != std::string_view::npos;
    if (has_nul) return base::Fail(InvalidHeader());
    // When a key is repeated, the last record wins.
    if (keep(key)) records.insert_or_assign(std::string(key), std::string(value));
  }
  return {};
}

base::Result<TarEntry> ParseHeader(const char* block) {
  // Comes first, so no field is read from a block that is not a header.
  if (!ValidChecksum(block)) return base::Fail(InvalidHeader());
  TarEntry entry;
  entry.type = block[156];
  const auto size = NumericField(Field(block, 124, 12));
  const auto mode = NumericField(Field(block, 100, 8));
  if (!size || *size < 0 || !mode) return base::Fail(InvalidHeader());
  entry.size = *size;
  // Keeps the permission, setuid, setgid and sticky bits: 0100644 becomes 0644.
  entry.mode = static_cast<uint32_t>(*mode & 07777);
  entry.linkname = std::string(TextField(Field(block, 157, 100)));
  std::string name(TextField(Field(block, 0, 100)));
  // POSIX ustar (and star, which ends its header with "tar\0") keep a name prefix; the GNU form
  // uses those bytes for other fields.
  if (Field(block, 257, 6) == std::string_view("ustar\0", 6) && Field(block, 263, 2) == "00") {
    // The star form has a shorter prefix, 131 bytes instead of 155, with other fields after it
    // that must not end up in the name.
    const bool star = Field(block, 508, 4) == std::string_view("tar\0", 4);
    const std::string_view prefix = TextField(Field(block, 345, star ? 131 : 155));
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  entry.name = std::move(name);
  return entry;
}

}  // namespace

// Returns true for a full block and false when the source ends exactly at a block boundary. An end
// inside a block is an error. Read may deliver less than asked, hence the loop.
base::Result<bool> TarReader::ReadBlock(char* block) {
  size_t filled = 0;
  while (filled < kBlockSize) {
    auto n = source_.Read(std::span<char>(block + filled, kBlockSize - filled));
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      if (filled == 0) return false;
      return base::Fail(UnexpectedEof());
    }
    filled += *n;
  }
  return true;
}

base::Result<void> TarReader::Skip(int64_t bytes) {
  std::array<char, 16 * 1024> scratch;
  while (bytes > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(bytes, scratch.size()));
    auto n = source_.Read(std::span<char>(scratch.data(), want));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(UnexpectedEof());
    bytes -= static_cast<int64_t>(*n);
  }
  return {};
}

base::Result<std::string> TarReader::ReadBody(int64_t size, size_t& budget) {
  // Tested before the allocation, so a header that declares a huge size costs no memory. The size
  // must not be negative, which ParseHeader ensures.
  if (size > static_cast<int64_t>(budget)) {
    return base::Fail(base::Errorf("tar: header bodies of one entry exceed the limit of {} bytes",
                                   kMaxHeaderBody));
  }
  // The budget belongs to the caller, so the bodies of several extended headers before one entry
  // draw on the same amount.
  budget -= static_cast<size_t>(size);
  std::string body(static_cast<size_t>(size), '\0');
  size_t filled = 0;
  while (filled < body.size()) {
    auto n = source_.Read(std::span<char>(body.data() + filled, body.size() - filled));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(UnexpectedEof());
    filled += *n;
  }
  // A body of 700 bytes uses 188 of its second block and leaves 324 to skip. The outer remainder
  // turns 512 into 0 when the size is an exact multiple.
  const int64_t padding = (kBlockSize - size % kBlockSize) % kBlockSize;
  if (auto skipped = Skip(padding); !skipped) return base::Fail(skipped.error());
  return body;
}

base::Result<std::optional<TarEntry>> TarReader::Next() {
  if (ended_) return std::optional<TarEntry>();
  // One after the other: a declared size near the largest int64_t overflows with its padding added.
  for (int64_t part : {content_left_, padding_left_}) {
    if (auto skipped = Skip(part); !skipped) return base::Fail(skipped.error());
  }
  content_left_ = 0;
  padding_left_ = 0;

  // These live for one call, so names and records cannot carry over to a later entry.
  std::map<std::string, std::string, std::less<>> pending_pax;
  std::optional<std::string> long_name;
  std::optional<std::string> long_link;
  bool pending_meta = false;
  int extended_headers = 0;
  size_t body_budget = kMaxHeaderBody;
  std::array<char, kBlockSize> block;
  for (;;) {
    auto got = ReadBlock(block.data());
    if (!got) return base::Fail(got.error());
    if (*got && AllZero(block.data())) {
      // The archive ends with two zero blocks. A stream that stops after the first is accepted
      // too, but a first zero block followed by other data is refused.
      got = ReadBlock(block.data());
      if (!got) return base::Fail(got.error());
      if (*got && !AllZero(block.data())) return base::Fail(InvalidHeader());
      *got = false;
    }
    if (!*got) {
      // An extended header describes the entry after it, so an end of the archive at this point
      // means that entry is lost.
      if (pending_meta) return base::Fail(UnexpectedEof());
      ended_ = true;
      return std::optional<TarEntry>();
    }

    auto parsed_header = ParseHeader(block.data());
    if (!parsed_header) return base::Fail(parsed_header.error());
    TarEntry entry = std::move(*parsed_header);

    const bool extended = entry.type == 'x' || entry.type == 'L' || entry.type == 'K';
    if (extended && ++extended_headers > kMaxExtendedHeaders) {
      return base::Fail(
          base::Errorf("tar: more than {} extended headers before one entry", kMaxExtendedHeaders));
    }
    switch (entry.type) {
      case kTarTypeGlobalHeader: {
        // A global header may not stand between an extended header and its entry.
        if (pending_meta) return base::Fail(InvalidHeader());
        size_t global_budget = kMaxHeaderBody;
        auto body = ReadBody(entry.size, global_budget);
        if (!body) return base::Fail(body.error());
        if (auto parsed =
                ParsePaxRecords(*body, entry.pax_records, [](std::string_view) { return true; });
            !parsed) {
          return base::Fail(parsed.error());
        }
        // The body has been consumed, so the caller gets an entry without content. content_left_
        // is still zero, and the next call starts at the following header.
        entry.size = 0;
        return std::optional<TarEntry>(std::move(entry));
      }
      case 'x': {
        auto body = ReadBody(entry.size, body_budget);
        if (!body) return base::Fail(body.error());
        if (auto parsed = ParsePaxRecords(*body, pending_pax, KeptExtendedRecord); !parsed) {
          return base::Fail(parsed.error());
        }
        pending_meta = true;
        // Inside the switch, continue moves on to the next turn of the block loop.
        continue;
      }
      case 'L':
      case 'K': {
        auto body = ReadBody(entry.size, body_budget);
        if (!body) return base::Fail(body.error());
        // The name ends at its first NUL; anything but padding after it would be silently lost.
        const std::string_view name = TextField(*body);
        // "abc" followed by NULs passes, while "abc", a NUL and "d" is refused.
        if (body->find_first_not_of('\0', name.size()) != std::string::npos) {
          return base::Fail(InvalidHeader());
        }
        (entry.type == 'L' ? long_name : long_link) = std::string(name);
        pending_meta = true;
        continue;
      }
      default:
        break;
    }

    // Extended records replace the header's own fields, whose widths are limited. This must happen
    // before content_left_ is set, because a "size" record decides how many bytes belong to the
    // entry.
    for (const auto& [key, value] : pending_pax) {
      if (key.starts_with("GNU.sparse.")) return base::Fail(SparseRefused());
      if (key == "path") {
        entry.name = value;
      } else if (key == "linkpath") {
        entry.linkname = value;
      } else if (key == "size") {
        int64_t size = -1;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
        if (ec != std::errc() || end != value.data() + value.size() || size < 0) {
          return base::Fail(InvalidHeader());
        }
        entry.size = size;
      }
    }
    // Applied after the records, so a name from an 'L' header wins over a "path" record, and
    // likewise 'K' over "linkpath".
    if (long_name) entry.name = std::move(*long_name);
    if (long_link) entry.linkname = std::move(*long_link);
    // Old archives leave the type as NUL and mark a directory by a trailing slash. The test needs
    // the final name, since the header field may hold a shortened one.
    if (entry.type == '\0') {
      entry.type = entry.name.ends_with('/') ? kTarTypeDirectory : kTarTypeRegular;
    }
    entry.extended_headers = extended_headers;

    // entry.size keeps the declared number even where no content follows, as for a link.
    content_left_ = HeaderOnly(entry.type) ? 0 : entry.size;
    padding_left_ = (kBlockSize - content_left_ % kBlockSize) % kBlockSize;
    return std::optional<TarEntry>(std::move(entry));
  }
}

base::Result<size_t> TarReader::ReadContent(std::span<char> buffer) {
  // Zero means that the entry's content is used up or the buffer is empty; a source that ends
  // early gives an error instead.
  if (content_left_ == 0 || buffer.empty()) return 0;
  // The cap keeps a large buffer from reading into the padding and the next header. The result may
  // still be less than asked, so callers have to loop.
  const size_t want = static_cast<size_t>(std::min<int64_t>(content_left_, buffer.size()));
  auto n = source_.Read(buffer.first(want));
  if (!n) return base::Fail(n.error());
  if (*n == 0) return base::Fail(UnexpectedEof());
  content_left_ -= static_cast<int64_t>(*n);
  return *n;
}

}  // namespace belmoric::shared
