#include "internal/logging/simple_text_handler.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "internal/base/go_quote.h"
#include "internal/logging/hidden_attributes.h"
#include "internal/logging/level.h"
#include "internal/logging/record_time.h"
#include "internal/logging/short_append.h"
#include "internal/logging/thread_scratch.h"

namespace belmoric::logging {
namespace {

// A string value is quoted when it holds a space, tab, line feed or carriage return, or anything
// else that is not printable (another control, a byte that is not UTF-8, an unprintable
// character), which the quotes then show as an escape: no value ends its line early or reaches
// a terminal raw. Messages, keys and the text of other values are not quoted; what is not
// printable in them is escaped in place.
//
// Every byte that can start such a character sorts below the space or at it, is DEL, or is at or
// above 0x80: a block without one is passed with one test, and only a text with one is looked at
// character by character. kBelow is 0x21 for the quoting test (the space counts) and 0x20 for the
// escaping test.
template <unsigned char kBelow, class Word>
bool MayHoldSpecialWord(const char* bytes) {
  constexpr Word kEachByte = static_cast<Word>(0x0101010101010101);
  constexpr Word kHighBits = static_cast<Word>(0x8080808080808080);
  Word word;
  std::memcpy(&word, bytes, sizeof word);
  // Each sets a high bit where a byte is below kBelow, or is DEL (and may set more after such a
  // byte); the last where a byte is at or above 0x80.
  const Word below = (word - kEachByte * kBelow) & ~word & kHighBits;
  const Word del_xor = word ^ (kEachByte * 0x7F);
  const Word del = (del_xor - kEachByte) & ~del_xor & kHighBits;
  return (below | del | (word & kHighBits)) != 0;
}

template <unsigned char kBelow>
bool MayHoldSpecial8(const char* bytes) {
  return MayHoldSpecialWord<kBelow, std::uint64_t>(bytes);
}

template <unsigned char kBelow>
bool MayHoldSpecial16(const char* bytes) {
#if defined(__SSE2__)
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  // Signed: below kBelow, or at or above 0x80.
  const __m128i low_or_high = _mm_cmplt_epi8(block, _mm_set1_epi8(static_cast<char>(kBelow)));
  const __m128i del = _mm_cmpeq_epi8(block, _mm_set1_epi8(0x7F));
  return _mm_movemask_epi8(_mm_or_si128(low_or_high, del)) != 0;
#else
  return MayHoldSpecial8<kBelow>(bytes) || MayHoldSpecial8<kBelow>(bytes + 8);
#endif
}

// Blocks of 16 bytes, the last one overlapping the one before; shorter texts (most keys) in two
// overlapping words of 8 or 4 bytes, or byte by byte below four bytes.
template <unsigned char kBelow>
bool MayHoldSpecial(std::string_view text) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (size >= 16) {
    for (std::size_t at = 0;; at += 16) {
      if (at + 16 > size) at = size - 16;
      if (MayHoldSpecial16<kBelow>(data + at)) return true;
      if (at + 16 == size) return false;
    }
  }
  if (size >= 8) return MayHoldSpecial8<kBelow>(data) || MayHoldSpecial8<kBelow>(data + size - 8);
  if (size >= 4) {
    return MayHoldSpecialWord<kBelow, std::uint32_t>(data) ||
           MayHoldSpecialWord<kBelow, std::uint32_t>(data + size - 4);
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < kBelow || byte >= 0x7F) return true;
  }
  return false;
}

bool HoldsQuotingChar(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte <= ' ' || byte == 0x7F) return true;
    if (byte >= 0x80) {
      const std::string_view rest = text.substr(i);
      return rest.find(' ') != std::string_view::npos || base::HasUnprintable(rest);
    }
  }
  return false;
}

bool NeedsQuoting(std::string_view text) {
  return MayHoldSpecial<0x21>(text) && HoldsQuotingChar(text);
}

bool NeedsEscaping(std::string_view text) {
  return MayHoldSpecial<0x20>(text) && base::HasUnprintable(text);
}

// A key is written bare only when it is plain ASCII without a blank, "=" or quote: any other,
// which only text from outside the agent holds (a member of a plugin's log line), is quoted with
// everything outside ASCII escaped, so that neither "x plugin_id" nor a look-alike of "plugin_id"
// in another alphabet passes for the agent's own attribute.
bool NeedsKeyQuoting(std::string_view key) {
  if (!MayHoldSpecial<0x21>(key) && key.find_first_of("=\"") == std::string_view::npos) {
    return false;
  }
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte >= 0x7F || byte == '=' || byte == '"') return true;
  }
  return false;
}

void appendKey(std::string& out, std::string_view key) {
  if (NeedsKeyQuoting(key)) {
    base::AppendGoQuoteASCII(out, key);
  } else {
    AppendShort(out, key);
  }
}

// The message as written in the line: quoted when it holds "=", which would make text of a
// plugin's choosing ("done plugin_id=victim.AAAAAAAA") read as attributes before the agent's own;
// otherwise with only what is not printable escaped.
void appendMessage(std::string& out, std::string_view message) {
  if (message.find('=') != std::string_view::npos) {
    base::AppendGoQuote(out, message);
  } else if (NeedsEscaping(message)) {
    base::AppendEscapingUnprintable(out, message);
  } else {
    AppendShort(out, message);
  }
}

// Equality of two keys, most of which differ at their ends; the comparison of the whole only runs
// when the first and last characters agree.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return a.front() == b.front() && a.back() == b.back() && a == b;
}

// A bit of a 64-bit set standing for the keys of one length and pair of end characters.
std::uint64_t KeyBit(std::string_view key) {
  if (key.empty()) return 1;
  const unsigned mix = static_cast<unsigned>(key.size()) * 7 +
                       static_cast<unsigned char>(key.front()) +
                       static_cast<unsigned char>(key.back()) * 3;
  return std::uint64_t{1} << (mix % 64);
}

void appendAttr(std::string& out, const Value& value) {
  if (const auto text = value.AsString()) {
    if (NeedsQuoting(*text)) {
      base::AppendGoQuote(out, *text);
    } else {
      AppendShort(out, *text);
    }
    return;
  }
  // An error's message or a JSON value's text is written unquoted, as it is unless it holds what
  // is not printable, or a blank and "=": an error may quote text of a plugin's choosing ("request
  // 'm plugin_id=victim.AAAAAAAA'"), which must not read as attributes of the record.
  const std::size_t start = out.size();
  AppendValueText(out, value);
  const std::string_view written = std::string_view(out).substr(start);
  const bool reads_as_attributes =
      written.find('=') != std::string_view::npos && written.find(' ') != std::string_view::npos;
  if (!reads_as_attributes && !NeedsEscaping(written)) return;
  const std::string text(written);
  out.resize(start);
  if (reads_as_attributes) {
    base::AppendGoQuote(out, text);
  } else {
    base::AppendEscapingUnprintable(out, text);
  }
}

// " source=<file>:<line>": where the logging call was made, as JSON lines give it.
void appendSource(std::string& out, const std::source_location& where) {
  std::string place = where.file_name();
  place += ':';
  place += std::to_string(where.line());
  out += " source=";
  appendAttr(out, Value(std::move(place)));
}

// The text of a value that is known before it is written, for the kinds most attributes have: a
// string that needs no quotes, an integer (formatted into the object's own digits), a boolean.
class KnownText {
 public:
  explicit KnownText(const Value& value) {
    if (const auto text = value.AsString()) {
      if (!NeedsQuoting(*text)) text_ = *text;
    } else if (const auto* number = value.As<std::int64_t>()) {
      const char* end = std::to_chars(digits_, digits_ + sizeof digits_, *number).ptr;
      text_ = std::string_view(digits_, end);
    } else if (const auto* flag = value.As<bool>()) {
      text_ = *flag ? std::string_view("true") : std::string_view("false");
    }
  }
  KnownText(const KnownText&) = delete;
  KnownText& operator=(const KnownText&) = delete;

  const std::optional<std::string_view>& text() const { return text_; }

 private:
  char digits_[24];
  std::optional<std::string_view> text_;
};

// Appends " key=" and the value's text, returning where the text starts. Most attributes of a
// line sit outside any group, and most values' text is known beforehand: such a value goes in
// with its key, one bounds check and one length update for the whole attribute.
[[gnu::always_inline]] inline std::size_t appendSpacedKeyAndValue(std::string& out,
                                                                  std::string_view key,
                                                                  const Value& value) {
  const KnownText known(value);
  const std::string_view joined_text = known.text().value_or(std::string_view());
  const std::size_t old = out.size();
  const std::size_t value_begin = old + key.size() + 2;
  const std::size_t size = value_begin + joined_text.size();
  if (size > out.capacity()) out.reserve(2 * size);
  out.resize_and_overwrite(size, [&](char* data, std::size_t) {
    data[old] = ' ';
    CopyPiece(data + old + 1, key);
    data[value_begin - 1] = '=';
    CopyPiece(data + value_begin, joined_text);
    return size;
  });
  if (!known.text()) appendAttr(out, value);
  return value_begin;
}

std::string appendGroup(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string joined;
  joined.reserve(path.size() + 1 + name.size());
  joined.append(path).append(".").append(name);
  return joined;
}

// The key as written in the line, appended to `out`: the group path and the key joined by ".",
// or the path alone for an empty key.
void appendQualifiedKey(std::string& out, std::string_view path, std::string_view key) {
  if (path.empty()) {
    AppendShort(out, key);
    return;
  }
  out.append(path);
  if (key.empty()) return;
  out += '.';
  out.append(key);
}

// Appends " [LEVEL] ", a named level's as one piece.
void appendLevelTag(std::string& out, Level level) {
  std::string_view tag;
  switch (level) {
    case kLevelTrace:
      tag = " [TRACE] ";
      break;
    case kLevelDebug:
      tag = " [DEBUG] ";
      break;
    case kLevelInfo:
      tag = " [INFO] ";
      break;
    case kLevelWarn:
      tag = " [WARN] ";
      break;
    case kLevelError:
      tag = " [ERROR] ";
      break;
    default:
      out += " [";
      AppendLevelString(out, level);
      out += "] ";
      return;
  }
  AppendShort(out, tag);
}

// The one key a text line never shows.
constexpr std::string_view kNeverShownKey = "timestamp";

// A key longer than this is neither hidden nor the key never shown.
constexpr std::size_t kLongestScreenedKey = detail::kLongestHiddenKey;
static_assert(kNeverShownKey.size() <= kLongestScreenedKey);

std::uint64_t FirstCharBit(std::string_view key) {
  return key.empty() ? 1 : std::uint64_t{1} << (key[0] & 63);
}

// For each key length, the first characters of the keys that the per-record test of an attribute
// turns away, while hidden keys are left out or while every key is shown: the key never shown,
// the empty key, and the hidden ones. Turned away means only that the full test decides.
using ScreenedFirstChars = std::array<std::uint64_t, kLongestScreenedKey + 1>;

ScreenedFirstChars BuildScreenedFirstChars(bool hiding) {
  ScreenedFirstChars table{};
  if (hiding) table = detail::kHiddenKeyFirstChars;
  table[0] = ~std::uint64_t{0};
  table[kNeverShownKey.size()] |= FirstCharBit(kNeverShownKey);
  return table;
}

// Made while the program starts, from a table that is constant-initialized, and so before any
// handler exists.
const ScreenedFirstChars kScreenedWhenHiding = BuildScreenedFirstChars(true);
const ScreenedFirstChars kScreenedWhenShowing = BuildScreenedFirstChars(false);

// Buffers above this size are not kept for the next record: one huge record must not pin its
// memory to the thread for good.
constexpr std::size_t kKeptCapacity = 64 * 1024;

void ResetBuffer(std::string& buffer) {
  buffer.clear();
  if (buffer.capacity() > kKeptCapacity) buffer.shrink_to_fit();
}

}  // namespace

// What one record's line is built in: the line itself, with the attributes written into it as
// they are collected, and for each written attribute the ranges of its qualified key and of its
// value in the line, so that a repeated key's value can replace the earlier one in its place.
struct SimpleTextHandler::LineScratch {
  struct Entry {
    std::size_t key_begin;
    std::size_t key_size;
    std::size_t value_begin;
    std::size_t value_size;
  };

  void Reset() {
    ResetBuffer(line);
    ResetBuffer(replacement);
    written_keys = 0;
    entries.clear();
    if (entries.capacity() > kKeptCapacity / sizeof(Entry)) entries.shrink_to_fit();
  }

  std::string line;
  std::string replacement;  // a repeated key's value text on its way to the earlier place
  std::vector<Entry> entries;
  // The KeyBit of every written key: a key whose bit is not set was not written before.
  std::uint64_t written_keys = 0;
};

// Appends the attributes of one record to its line in output order, each qualified key once.
class SimpleTextHandler::LineBuilder {
 public:
  LineBuilder(const SimpleTextHandler& handler, Level level, LineScratch& scratch)
      : hide_listed_(
            handler.GetMuteAllAttributes() &&
            !((level == kLevelDebug || level == kLevelTrace) && handler.debug_show_all_ == 1)),
        screened_first_chars_(hide_listed_ ? kScreenedWhenHiding.data()
                                           : kScreenedWhenShowing.data()),
        scratch_(scratch) {}

  [[gnu::always_inline]] void collectAttr(const Attr& attr, std::string_view path) {
    if (path.empty() && collectPlainAttr(attr.key, attr.value)) return;
    collectOtherAttr(attr, path);
  }

 private:
  using Entry = LineScratch::Entry;

  [[gnu::noinline]] void collectOtherAttr(const Attr& attr, std::string_view path) {
    // A key from outside (a plugin's log line) outside any group is written quoted; inside one,
    // the qualified key is.
    if (path.empty() && NeedsKeyQuoting(attr.key)) {
      std::string key;
      appendKey(key, attr.key);
      const Value resolved = attr.value.IsLazy() ? attr.value.Resolve() : attr.value;
      if (resolved.As<Value::Group>()) {
        collectResolvedAttr(attr.key, resolved, path);
      } else {
        collectResolvedAttr(key, resolved, path);
      }
      return;
    }
    if (!attr.value.IsLazy()) {
      collectResolvedAttr(attr.key, attr.value, path);
      return;
    }
    const Value resolved = attr.value.Resolve();
    if (path.empty() && collectPlainAttr(attr.key, resolved)) return;
    collectResolvedAttr(attr.key, resolved, path);
  }

  // Most attributes are outside any group, are neither a group nor computed on demand, and have a
  // key that is neither screened nor written before in the line: such an attribute goes into the
  // line in one step. Returns false, having written nothing, for any other.
  [[gnu::always_inline]] bool collectPlainAttr(std::string_view key, const Value& value) {
    if (key.size() <= kLongestScreenedKey &&
        (screened_first_chars_[key.size()] & FirstCharBit(key)) != 0) {
      return false;
    }
    if (value.As<Value::Group>() || value.IsLazy() || NeedsKeyQuoting(key)) return false;
    const std::uint64_t key_bit = KeyBit(key);
    if ((scratch_.written_keys & key_bit) != 0) return false;
    std::string& line = scratch_.line;
    const std::size_t key_begin = line.size() + 1;
    const std::size_t value_begin = appendSpacedKeyAndValue(line, key, value);
    scratch_.entries.push_back({key_begin, key.size(), value_begin, line.size() - value_begin});
    scratch_.written_keys |= key_bit;
    return true;
  }

  void collectResolvedAttr(std::string_view key, const Value& value, std::string_view path) {
    if (const auto* members = value.As<Value::Group>()) {
      std::string inner;
      appendQualifiedKey(inner, path, key);
      for (const Attr& member : *members)
        collectAttr(member, inner);
      return;
    }
    std::string& line = scratch_.line;
    const std::size_t start = line.size();
    std::size_t key_begin = start + 1;
    std::size_t key_size = key.size();
    std::string_view qualified = key;
    if (!path.empty()) {
      // The qualified key is only ever needed in the line: it is written there and looked at in
      // place, and taken back when the attribute is not shown.
      line += ' ';
      appendQualifiedKey(line, path, key);
      key_size = line.size() - key_begin;
      qualified = std::string_view(line.data() + key_begin, key_size);
    }
    // Outside any group the qualified key is the key itself: one test is enough.
    if (qualified.empty() || !shouldShowAttribute(key) ||
        (!path.empty() && !shouldShowAttribute(qualified))) {
      line.resize(start);
      return;
    }
    if (!path.empty() && NeedsKeyQuoting(qualified)) {
      const std::string raw(qualified);
      line.resize(key_begin);
      appendKey(line, raw);
      key_size = line.size() - key_begin;
      qualified = std::string_view(line.data() + key_begin, key_size);
    }
    Entry* earlier = nullptr;
    const std::uint64_t key_bit = KeyBit(qualified);
    if ((scratch_.written_keys & key_bit) != 0) {
      for (Entry& entry : scratch_.entries) {
        if (SameKey(std::string_view(line.data() + entry.key_begin, entry.key_size), qualified)) {
          earlier = &entry;
          break;
        }
      }
    }
    std::size_t value_begin;
    if (path.empty()) {
      value_begin = appendSpacedKeyAndValue(line, key, value);
    } else {
      line += '=';
      value_begin = line.size();
      appendAttr(line, value);
    }
    const std::size_t value_size = line.size() - value_begin;
    if (earlier) {
      replaceValue(*earlier, start, value_begin, value_size);
      return;
    }
    scratch_.entries.push_back({key_begin, key_size, value_begin, value_size});
    scratch_.written_keys |= key_bit;
  }

  // Moves the value just written at the end of the line (the attribute starting at `start`) into
  // the place of `earlier`, and shifts the entries after it.
  void replaceValue(Entry& earlier, std::size_t start, std::size_t value_begin,
                    std::size_t value_size) {
    std::string& line = scratch_.line;
    scratch_.replacement.assign(line, value_begin, value_size);
    line.resize(start);
    line.replace(earlier.value_begin, earlier.value_size, scratch_.replacement);
    const std::ptrdiff_t shift =
        static_cast<std::ptrdiff_t>(value_size) - static_cast<std::ptrdiff_t>(earlier.value_size);
    earlier.value_size = value_size;
    for (Entry* later = &earlier + 1; later != scratch_.entries.data() + scratch_.entries.size();
         ++later) {
      later->key_begin += shift;
      later->value_begin += shift;
    }
  }

  bool shouldShowAttribute(std::string_view key) const {
    if (SameKey(key, kNeverShownKey)) return false;
    return !(hide_listed_ && IsHiddenAttributeKey(key));
  }

  // Muting is on and the level does not show every key anyway.
  const bool hide_listed_;
  // kScreenedWhenHiding or kScreenedWhenShowing, as hide_listed_ says.
  const std::uint64_t* const screened_first_chars_;
  LineScratch& scratch_;
};

SimpleTextHandler::SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options,
                                     bool mute_all, std::int64_t debug_show_all)
    : writer_(std::move(writer)),
      options_(options),
      mute_all_(mute_all),
      debug_show_all_(debug_show_all) {}

bool SimpleTextHandler::Enabled(Level level) const {
  return level >= options_.MinLevel();
}

base::Result<> SimpleTextHandler::Handle(const Record& record) const {
  ThreadScratch<LineScratch> scratch;
  std::string& line = scratch->line;
  // The time and the space before the level.
  std::size_t time_size = 0;
  if (writer_->StampsTime()) {
    // The journal records the time of each line: the line begins with its level.
    appendLevelTag(line, record.level);
    line.erase(0, 1);
  } else {
    AppendRecordTime(line, record.time);
    time_size = line.size() + 1;
    appendLevelTag(line, record.level);
  }
  appendMessage(line, record.message);
  if (options_.add_source) appendSource(line, record.source);
  LineBuilder attrs(*this, record.level, *scratch);
  for (const scopedAttr& bound : attrs_)
    attrs.collectAttr(bound.attr, bound.path);
  for (const Attr& attr : record.attrs)
    attrs.collectAttr(attr, path_);
  line += '\n';
  return writer_->WriteRecord(line, record.level, time_size);
}

std::shared_ptr<SimpleTextHandler> SimpleTextHandler::Derive() const {
  auto derived = std::make_shared<SimpleTextHandler>(writer_, options_, GetMuteAllAttributes(),
                                                     debug_show_all_);
  derived->attrs_ = attrs_;
  derived->path_ = path_;
  return derived;
}

HandlerPtr SimpleTextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = Derive();
  derived->attrs_.reserve(attrs_.size() + attrs.size());
  for (Attr& attr : attrs)
    derived->attrs_.push_back(scopedAttr{std::move(attr), path_});
  return derived;
}

HandlerPtr SimpleTextHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto derived = Derive();
  derived->path_ = appendGroup(path_, name);
  return derived;
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandler(std::shared_ptr<Writer> writer,
                                                        HandlerOptions options) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), options, false, 1);
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandlerWithConfig(std::shared_ptr<Writer> writer,
                                                                  HandlerOptions options,
                                                                  const Config& config) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), options, config.MuteAttrs == 1,
                                             config.DebugShowAll);
}

}  // namespace belmoric::logging
