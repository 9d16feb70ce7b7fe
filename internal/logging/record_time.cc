#include "internal/logging/record_time.h"

#include <time.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "internal/base/rfc3339.h"
#include "internal/logging/short_append.h"

namespace belmoric::logging {
namespace {

// What tzset(3) leaves behind for the zone in force: a change of zone changes at least one of
// these, and without a call to tzset the local offset does not change either.
struct ZoneMark {
  long west_seconds;
  const char* standard_name;
  const char* daylight_name;

  static ZoneMark Current() { return {::timezone, ::tzname[0], ::tzname[1]}; }
  bool operator==(const ZoneMark&) const = default;
};

struct SecondText {
  std::int64_t second = 0;
  ZoneMark zone{};
  std::array<char, 48> text;
  std::size_t size = 0;  // 0 until the first record, and for a text too long to keep
};

}  // namespace

void AppendRecordTime(std::string& out, std::chrono::system_clock::time_point time) {
  thread_local SecondText cached;
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count();
  const ZoneMark zone = ZoneMark::Current();
  if (cached.size != 0 && cached.second == second && cached.zone == zone) {
    AppendShort(out, std::string_view(cached.text.data(), cached.size));
    return;
  }
  const std::size_t start = out.size();
  base::AppendRFC3339(out, time, base::TimeZone::kLocal);
  const std::size_t size = out.size() - start;
  cached.size = size <= cached.text.size() ? size : 0;
  if (cached.size == 0) return;
  out.copy(cached.text.data(), size, start);
  cached.second = second;
  cached.zone = zone;
}

}  // namespace belmoric::logging
