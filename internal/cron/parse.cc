/*
 * Turns the text of a cron expression into a Schedule. ParseSchedule trims it, takes off a "TZ="
 * prefix and passes the rest to ParseDescriptor when it begins with "@", else to ParseFields. A
 * named descriptor comes back to ParseFields as five ready-made fields, so both spellings meet the
 * same checks. A field is cut at commas, and its items gather their values in one 64-bit set,
 * which is then narrowed to the width CronFields keeps. The first error ends the parse and is
 * returned as a value.
 */
#include <array>
#include <cctype>
#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "internal/base/go_duration.h"
#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/cron/schedule.h"

namespace belmoric::cron {
namespace {

// Upper case is required here and in kWeekdayNames: EqualsIgnoringCase folds the user's text, not
// the table.
constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

// `max` must stay below 64, since ParseItem marks values in a 64-bit set, and below the width that
// ParseField is called with.
struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
};

constexpr FieldSpec kMinute{"minute", 0, 59, {}};
constexpr FieldSpec kHour{"hour", 0, 23, {}};
constexpr FieldSpec kDayOfMonth{"day-of-month", 1, 31, {}};
constexpr FieldSpec kMonth{"month", 1, 12, kMonthNames};
// Sunday is 0 and 7 is refused, so a range cannot run over the week's end: "FRI-MON" is 5-1 and
// counts as reversed.
constexpr FieldSpec kDayOfWeek{"day-of-week", 0, 6, kWeekdayNames};

struct Descriptor {
  std::string_view name;
  std::string_view fields;
};

// Matched exactly, case included. "@every" is absent because it takes an argument and yields an
// interval instead of fields.
constexpr std::array<Descriptor, 7> kDescriptors = {{
    {"@yearly", "0 0 1 1 *"},
    {"@annually", "0 0 1 1 *"},
    {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},
    {"@midnight", "0 0 * * *"},
    {"@hourly", "0 * * * *"},
}};

constexpr std::string_view kZonePrefix = "TZ=";
constexpr std::string_view kEvery = "@every";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v';
}

// A run of blanks separates like a single one, so no word is empty. The words are views into
// `text`, which must outlive them.
std::vector<std::string_view> SplitBlanks(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsBlank(text[at]))
      ++at;
    const std::size_t start = at;
    while (at < text.size() && !IsBlank(text[at]))
      ++at;
    if (at > start) words.push_back(text.substr(start, at - start));
  }
  return words;
}

// Unlike SplitBlanks this keeps empty parts: "1,,2" gives "1", "" and "2", and empty text gives
// one empty part. Callers may therefore read element 0 unchecked.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(separator, start);
    // For the last part `end` is npos, and substr cuts the oversized count down to what is left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// `b` must already be in upper case; only `a` is folded.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

base::Error FieldError(const FieldSpec& spec, std::string_view field, std::string_view why) {
  return base::Errorf("invalid {} field {}: {}", spec.name, base::GoQuote(field), why);
}

// A decimal number without sign; none when the text is not one or does not fit an int.
base::Result<int> ParseNumber(const FieldSpec& spec, std::string_view field,
                              std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // This comes before the overflow check because from_chars consumes all the digits even of a
  // number too large: "99999999999999999999" passes here and is refused below, while "1W" stops at
  // the W. A minus needs its own test, as from_chars would accept it.
  if (text.empty() || text.front() == '-' || end != text.data() + text.size()) {
    return base::Fail(FieldError(spec, field, fmt::format("{} is no number", base::GoQuote(text))));
  }
  if (error == std::errc::result_out_of_range) {
    return base::Fail(FieldError(spec, field, fmt::format("{} is too large", base::GoQuote(text))));
  }
  return value;
}

// Tries names first, so "mar" in the month field is 1 + 2 = 3. An unknown name falls through to
// ParseNumber and is reported as no number.
base::Result<int> ParseValue(const FieldSpec& spec, std::string_view field, std::string_view text) {
  for (std::size_t i = 0; i < spec.names.size(); ++i) {
    if (EqualsIgnoringCase(text, spec.names[i])) return spec.min + static_cast<int>(i);
  }
  auto value = ParseNumber(spec, field, text);
  if (!value) return value;
  // ParseItem relies on this check to keep its bit positions inside the set.
  if (*value < spec.min || *value > spec.max) {
    return base::Fail(
        FieldError(spec, field, fmt::format("{} is outside {}-{}", *value, spec.min, spec.max)));
  }
  return value;
}

// One list item: "*", "?", N or N-M, optionally followed by "/S"; "N/S" runs to the maximum.
base::Result<void> ParseItem(const FieldSpec& spec, std::string_view field, std::string_view item,
                             std::bitset<64>& bits) {
  const std::vector<std::string_view> range_and_step = Split(item, '/');
  if (range_and_step.size() > 2) return base::Fail(FieldError(spec, field, "more than one step"));
  const std::string_view range = range_and_step[0];
  const bool stepped = range_and_step.size() == 2;

  int first = spec.min;
  int last = spec.max;
  if (range != "*" && range != "?") {
    const std::vector<std::string_view> bounds = Split(range, '-');
    if (bounds.size() > 2) return base::Fail(FieldError(spec, field, "malformed range"));
    auto low = ParseValue(spec, field, bounds[0]);
    if (!low) return base::Fail(low.error());
    first = *low;
    // A lone N ends at itself, but with a step it runs on: "5/15" in the minute field covers 5 to
    // 59 and gives 5, 20, 35, 50.
    last = stepped ? spec.max : first;
    if (bounds.size() == 2) {
      auto high = ParseValue(spec, field, bounds[1]);
      if (!high) return base::Fail(high.error());
      if (*high < first) {
        return base::Fail(
            FieldError(spec, field, fmt::format("range {}-{} is reversed", first, *high)));
      }
      last = *high;
    }
  }

  int step = 1;
  if (stepped) {
    auto parsed = ParseNumber(spec, field, range_and_step[1]);
    if (!parsed) return base::Fail(parsed.error());
    // With a step of 0 the loop below would never advance.
    if (*parsed == 0) return base::Fail(FieldError(spec, field, "step must be at least 1"));
    step = *parsed;
  }
  for (int value = first; value <= last; value += step) {
    bits.set(static_cast<std::size_t>(value));
    // Leaves before the addition can overflow, since a step may be as large as an int holds.
    if (last - value < step) break;
  }
  return {};
}

// Items are united, so overlaps such as "1,1-3" do no harm. `N` must exceed `spec.max`, or the
// narrowing at the end would drop values.
template <std::size_t N>
base::Result<std::bitset<N>> ParseField(const FieldSpec& spec, std::string_view field) {
  std::bitset<64> bits;
  for (std::string_view item : Split(field, ',')) {
    if (item.empty()) return base::Fail(FieldError(spec, field, "empty list item"));
    if (auto parsed = ParseItem(spec, field, item, bits); !parsed) {
      return base::Fail(parsed.error());
    }
  }
  return std::bitset<N>(bits.to_ullong());
}

bool IsAnyDay(std::string_view field) {
  return field.starts_with('*') || field.starts_with('?');
}

// Searches the whole field, so "0,30/15" counts as well, but "0-59" does not.
bool IsWildcardOrStep(std::string_view field) {
  return field.find_first_of("*?/") != std::string_view::npos;
}

base::Result<Schedule> ParseFields(std::string_view text, const Zone& zone) {
  const std::vector<std::string_view> words = SplitBlanks(text);
  if (words.size() != 5) {
    return base::Fail(base::Errorf(
        "expected 5 fields (minute hour day-of-month month day-of-week), found {} in {}",
        words.size(), base::GoQuote(text)));
  }
  CronFields fields;
  auto minutes = ParseField<60>(kMinute, words[0]);
  if (!minutes) return base::Fail(minutes.error());
  auto hours = ParseField<24>(kHour, words[1]);
  if (!hours) return base::Fail(hours.error());
  auto days_of_month = ParseField<32>(kDayOfMonth, words[2]);
  if (!days_of_month) return base::Fail(days_of_month.error());
  auto months = ParseField<13>(kMonth, words[3]);
  if (!months) return base::Fail(months.error());
  auto days_of_week = ParseField<7>(kDayOfWeek, words[4]);
  if (!days_of_week) return base::Fail(days_of_week.error());
  fields.minutes = *minutes;
  fields.hours = *hours;
  fields.days_of_month = *days_of_month;
  fields.months = *months;
  fields.days_of_week = *days_of_week;
  // The flags are read from the text because the sets cannot tell: "*" and "0-6" set the same
  // weekday bits.
  fields.any_day_of_month = IsAnyDay(words[2]);
  fields.any_day_of_week = IsAnyDay(words[4]);
  fields.wildcard_time = IsWildcardOrStep(words[0]) || IsWildcardOrStep(words[1]);
  return Schedule::Fields(fields, zone);
}

// `text` is the whole descriptor and serves the error message; `duration_text` is what follows
// "@every", trimmed.
base::Result<Schedule> ParseEvery(std::string_view text, std::string_view duration_text,
                                  const Zone& zone) {
  if (duration_text.empty()) {
    return base::Fail(base::Errorf("{}: missing duration after @every", base::GoQuote(text)));
  }
  auto duration = base::ParseGoDuration(duration_text);
  if (!duration) return base::Fail(base::Wrap(duration.error(), "invalid @every interval"));
  if (duration->count() <= 0) {
    return base::Fail(
        base::Errorf("invalid @every interval {}: must be positive", base::GoQuote(duration_text)));
  }
  // The cast drops fractions, so 1.7s becomes 1s. 500ms becomes 0s, which Schedule::Every raises
  // to one second.
  return Schedule::Every(std::chrono::duration_cast<std::chrono::seconds>(*duration), zone);
}

base::Result<Schedule> ParseDescriptor(std::string_view text, const Zone& zone) {
  // "@every" must end the text or be followed by a blank; "@every1h" goes on to the table and is
  // refused as unknown.
  if (text.starts_with(kEvery) && (text.size() == kEvery.size() || IsBlank(text[kEvery.size()]))) {
    return ParseEvery(text, base::TrimSpace(text.substr(kEvery.size())), zone);
  }
  for (const Descriptor& descriptor : kDescriptors) {
    if (text == descriptor.name) return ParseFields(descriptor.fields, zone);
  }
  return base::Fail(base::Errorf("unknown descriptor {}", base::GoQuote(text)));
}

}  // namespace

base::Result<Schedule> ParseSchedule(std::string_view text, const Zone& zone, const Zone* local) {
  std::string_view rest = base::TrimSpace(text);
  Zone expression_zone = zone;
  if (rest.starts_with(kZonePrefix)) {
    rest.remove_prefix(kZonePrefix.size());
    std::size_t end = 0;
    while (end < rest.size() && !IsBlank(rest[end]))
      ++end;
    const std::string_view name = rest.substr(0, end);
    // Must be refused here, because LoadZone answers an empty name with UTC.
    if (name.empty()) return base::Fail(base::Error("missing zone name after TZ="));
    base::Result<Zone> loaded = name == "Local" && local != nullptr ? *local : LoadZone(name);
    if (!loaded) return base::Fail(loaded.error());
    expression_zone = std::move(*loaded);
    rest = base::TrimSpace(rest.substr(end));
  }
  // Tested after the prefix is gone, so that "TZ=Europe/Berlin" alone is caught like blank text.
  if (rest.empty()) return base::Fail(base::Error("empty cron expression"));
  if (rest.starts_with('@')) return ParseDescriptor(rest, expression_zone);
  return ParseFields(rest, expression_zone);
}

}  // namespace belmoric::cron
