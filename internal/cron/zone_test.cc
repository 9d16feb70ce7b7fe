#include "internal/cron/zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cron/posix_tz.h"
#include "internal/cron/testing/zone_file.h"
#include "internal/cron/tzif.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::cron {
namespace {

using std::chrono::seconds;

std::string WallText(date::local_seconds wall) {
  return date::format("%F %T", wall);
}

struct WallCase {
  std::string zone;
  std::int64_t epoch;
  std::string wall;  // what `TZ=<zone> date -d @<epoch> '+%F %T'` printed
};

// Around every daylight saving change (the last second before it and the first after) and at
// a few other instants from 2038 to 2100, where the zone files list no transitions any more.
TEST(ZoneTest, WallTimesPast2037FollowTheZoneFileRule) {
  const std::vector<WallCase> cases = {
      {"America/New_York", 2147483648, "2038-01-18 22:14:08"},
      {"America/New_York", 2152162799, "2038-03-14 01:59:59"},
      {"America/New_York", 2152162800, "2038-03-14 03:00:00"},
      {"America/New_York", 2172722399, "2038-11-07 01:59:59"},
      {"America/New_York", 2172722400, "2038-11-07 01:00:00"},
      {"America/New_York", 2161598400, "2038-07-01 08:00:00"},
      {"America/New_York", 2215061999, "2040-03-11 01:59:59"},
      {"America/New_York", 2215062000, "2040-03-11 03:00:00"},
      {"America/New_York", 2235621599, "2040-11-04 01:59:59"},
      {"America/New_York", 2235621600, "2040-11-04 01:00:00"},
      {"America/New_York", 2224756800, "2040-07-01 08:00:00"},
      {"America/New_York", 3130124399, "2069-03-10 01:59:59"},
      {"America/New_York", 3130124400, "2069-03-10 03:00:00"},
      {"America/New_York", 3150683999, "2069-11-03 01:59:59"},
      {"America/New_York", 3150684000, "2069-11-03 01:00:00"},
      {"America/New_York", 3155760000, "2069-12-31 19:00:00"},
      {"America/New_York", 4102444799, "2099-12-31 18:59:59"},
      {"America/New_York", 4108690799, "2100-03-14 01:59:59"},
      {"America/New_York", 4108690800, "2100-03-14 03:00:00"},
      {"America/New_York", 4118126400, "2100-07-01 08:00:00"},
      {"America/New_York", 4129250399, "2100-11-07 01:59:59"},
      {"America/New_York", 4129250400, "2100-11-07 01:00:00"},
      {"Australia/Sydney", 2147483648, "2038-01-19 14:14:08"},
      {"Australia/Sydney", 2153923199, "2038-04-04 02:59:59"},
      {"Australia/Sydney", 2153923200, "2038-04-04 02:00:00"},
      {"Australia/Sydney", 2161598400, "2038-07-01 22:00:00"},
      {"Australia/Sydney", 2169647999, "2038-10-03 01:59:59"},
      {"Australia/Sydney", 2169648000, "2038-10-03 03:00:00"},
      {"Australia/Sydney", 2216822399, "2040-04-01 02:59:59"},
      {"Australia/Sydney", 2216822400, "2040-04-01 02:00:00"},
      {"Australia/Sydney", 2224756800, "2040-07-01 22:00:00"},
      {"Australia/Sydney", 2233151999, "2040-10-07 01:59:59"},
      {"Australia/Sydney", 2233152000, "2040-10-07 03:00:00"},
      {"Australia/Sydney", 3132489599, "2069-04-07 02:59:59"},
      {"Australia/Sydney", 3132489600, "2069-04-07 02:00:00"},
      {"Australia/Sydney", 3148214399, "2069-10-06 01:59:59"},
      {"Australia/Sydney", 3148214400, "2069-10-06 03:00:00"},
      {"Australia/Sydney", 3155760000, "2070-01-01 11:00:00"},
      {"Australia/Sydney", 4102444799, "2100-01-01 10:59:59"},
      {"Australia/Sydney", 4110451199, "2100-04-04 02:59:59"},
      {"Australia/Sydney", 4110451200, "2100-04-04 02:00:00"},
      {"Australia/Sydney", 4118126400, "2100-07-01 22:00:00"},
      {"Australia/Sydney", 4126175999, "2100-10-03 01:59:59"},
      {"Australia/Sydney", 4126176000, "2100-10-03 03:00:00"},
      {"Asia/Tokyo", 2147483648, "2038-01-19 12:14:08"},
      {"Asia/Tokyo", 2224756800, "2040-07-01 21:00:00"},
      {"Asia/Tokyo", 3155760000, "2070-01-01 09:00:00"},
      {"Asia/Tokyo", 4118126400, "2100-07-01 21:00:00"},
      {"UTC", 2147483648, "2038-01-19 03:14:08"},
      {"UTC", 3139905600, "2069-07-01 12:00:00"},
      {"UTC", 4102444799, "2099-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone + " at " + std::to_string(c.epoch));
    auto zone = LoadZone(c.zone);
    ASSERT_TRUE(zone) << zone.error().Message();
    const date::sys_seconds instant{seconds(c.epoch)};
    const date::local_seconds wall = zone->ToLocal(instant);
    EXPECT_EQ(WallText(wall), c.wall);
    // The same read from the zone file's content alone.
    auto from_file = Zone::FromZoneFile(c.zone, testing::SystemZoneFile(c.zone));
    ASSERT_TRUE(from_file) << from_file.error().Message();
    EXPECT_EQ(WallText(from_file->ToLocal(instant)), c.wall);
    EXPECT_EQ(from_file->PeriodAt(instant).offset, zone->PeriodAt(instant).offset);
  }
}

// The next change of offset, passing over the ends of periods that keep it: from a zone file's
// table, from its rule past the table (the new years of a rule's standard time are no change),
// from the database, and none where the offset stays for good.
TEST(ZoneTest, NextChangeOfOffset) {
  const auto at = [](std::string_view text) {
    date::sys_seconds instant;
    std::istringstream in{std::string(text)};
    in >> date::parse("%FT%TZ", instant);
    return instant;
  };
  const auto text = [](std::optional<date::sys_seconds> instant) {
    return instant ? date::format("%FT%TZ", *instant) : std::string("none");
  };
  const Zone berlin_file =
      Zone::FromZoneFile("copy", testing::SystemZoneFile("Europe/Berlin")).value();
  const Zone berlin = LoadDatabaseZone("Europe/Berlin").value();
  const Zone kathmandu =
      Zone::FromZoneFile("copy", testing::SystemZoneFile("Asia/Kathmandu")).value();
  const Zone utc;
  const struct {
    std::string name;
    const Zone& zone;
    std::string after;
    std::string next;
  } cases[] = {
      {"file, winter", berlin_file, "2026-01-15T12:00:00Z", "2026-03-29T01:00:00Z"},
      {"file, at a change", berlin_file, "2026-03-29T01:00:00Z", "2026-10-25T01:00:00Z"},
      {"file, across a new year", berlin_file, "2026-10-25T01:00:00Z", "2027-03-28T01:00:00Z"},
      {"file, past its table", berlin_file, "2045-11-01T00:00:00Z", "2046-03-25T01:00:00Z"},
      {"database", berlin, "2026-07-15T12:00:00Z", "2026-10-25T01:00:00Z"},
      {"no daylight saving", kathmandu, "2026-01-15T12:00:00Z", "none"},
      {"UTC", utc, "2026-01-15T12:00:00Z", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text(c.zone.NextChange(at(c.after))), c.next);
  }
}

// The process's TZ, as an operator sets it, read as the C library reads it; what cannot be read is
// logged before UTC stands in.
TEST(ZoneTest, LocalIsTheZoneOfTheProcess) {
  const char* previous = std::getenv("TZ");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  auto records = std::make_shared<logging::testing::RecordingHandler>();
  logging::testing::ScopedDefaultLogger installed(records);
  const date::sys_seconds winter(seconds(1768478400));  // 2026-01-15 12:00 UTC
  const date::sys_seconds summer(seconds(1784116800));  // 2026-07-15 12:00 UTC
  for (const char* tz : {":/usr/share/zoneinfo/Europe/Berlin", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    SCOPED_TRACE(tz);
    ::setenv("TZ", tz, 1);
    auto zone = LoadZone("Local");
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->PeriodAt(winter).offset, seconds(3600));
    EXPECT_EQ(zone->PeriodAt(summer).offset, seconds(7200));
  }
  EXPECT_FALSE(records->Has("host time zone unreadable, using UTC"));

  ::setenv("TZ", "Nowhere/Atlantis", 1);
  for (int look = 0; look < 2; ++look) {
    auto zone = LoadZone("Local");
    ASSERT_TRUE(zone);
    EXPECT_EQ(zone->PeriodAt(summer).offset, seconds(0));
  }
  const auto warned = records->RecordsOf("host time zone unreadable, using UTC");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::kLevelWarn);
  EXPECT_NE(logging::testing::AttrText(warned[0], "error").value_or("").find("Nowhere/Atlantis"),
            std::string::npos);
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
}

struct RuleCase {
  std::string text;
  std::int64_t epoch;
  seconds offset;
};

TEST(PosixTzRuleTest, OffsetsOfRuleForms) {
  using std::chrono::hours;
  using std::chrono::minutes;
  const std::vector<RuleCase> cases = {
      {"JST-9", 0, hours(9)},
      {"<-03>3", 0, -hours(3)},
      {"<+0545>-5:45", 0, hours(5) + minutes(45)},
      {"EST5EDT,M3.2.0,M11.1.0", 2215061999, -hours(5)},
      {"EST5EDT,M3.2.0,M11.1.0", 2215062000, -hours(4)},
      // Without dates, March's second and November's first Sunday.
      {"EST5EDT", 2215062000, -hours(4)},
      {"EST5EDT4", 2235621600, -hours(5)},
      // Ireland keeps "daylight" time in winter, an hour behind its standard time.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 2224756800, hours(1)},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", 2147483648, hours(0)},
      // Julian days without 29 February: J60 is 1 March, also in the leap year 2040 (1 March
      // 2040 00:00 UTC is 2214172800).
      {"XXX0YYY,J60/0,J300/0", 2214172799, hours(0)},
      {"XXX0YYY,J60/0,J300/0", 2214172800, hours(1)},
      // Zero-based days count it: day 59 is 29 February 2040.
      {"XXX0YYY,59/0,300/0", 2214086400, hours(1)},
      {"XXX0YYY,59/0,300/0", 2214086399, hours(0)},
      // Daylight saving time all year, by transitions outside the day.
      {"<-02>2<-01>,0/0,J365/25", 2147483648, -hours(1)},
      {"<-02>2<-01>,0/0,J365/25", 4102444799, -hours(1)},
      // The last Sunday of a month (week 5, 25 March 2040), at a negative hour: 21:00 UTC the
      // day before.
      {"AAA-2BBB,M3.5.0/-1,M10.5.0/26", 2216235599, hours(2)},
      {"AAA-2BBB,M3.5.0/-1,M10.5.0/26", 2216235600, hours(3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.epoch));
    auto rule = PosixTzRule::Parse(c.text);
    ASSERT_TRUE(rule) << rule.error().Message();
    EXPECT_EQ(rule->OffsetAt(date::sys_seconds(seconds(c.epoch))), c.offset);
  }
}

TEST(PosixTzRuleTest, RefusesMalformedRules) {
  for (const std::string text :
       {"", "E5", "EST", "EST5EDT,", "EST5EDT,M3.2.0", "EST5EDT,M13.2.0,M11.1.0",
        "EST5EDT,M3.6.0,M11.1.0", "EST5EDT,M3.2.7,M11.1.0", "EST5EDT,J0,J100", "EST5EDT,J366,J1",
        "EST25", "EST5:60", "<AB>5", "<ABC5", "EST5EDT,M3.2.0/168,M11.1.0", "EST5 ",
        "EST5EDT,M3.2.0,M11.1.0x", "EST99999999999999999999"}) {
    SCOPED_TRACE(text);
    auto rule = PosixTzRule::Parse(text);
    ASSERT_FALSE(rule);
    EXPECT_NE(rule.error().Message().find("invalid TZ rule"), std::string::npos);
  }
}

TEST(TzifTest, ReadsTheTransitionsAndTheRule) {
  const std::string content = testing::SystemZoneFile("America/New_York");
  ASSERT_FALSE(content.empty());
  auto tzif = ParseTzif(content);
  ASSERT_TRUE(tzif) << tzif.error().Message();
  EXPECT_EQ(tzif->rule, "EST5EDT,M3.2.0,M11.1.0");
  // Local mean time before the first transition.
  EXPECT_EQ(tzif->initial_offset, seconds(-17762));
  ASSERT_FALSE(tzif->transitions.empty());
  // Zone files list transitions at most up to 2037; the rule applies from the last one on.
  EXPECT_LT(tzif->transitions.back().at, date::sys_seconds(seconds(2147483648)));
  EXPECT_GT(tzif->transitions.back().at, date::sys_seconds(seconds(1104537600)));
  // 2026-03-08 07:00Z: EST becomes EDT.
  const auto spring = std::ranges::find(tzif->transitions, date::sys_seconds(seconds(1772953200)),
                                        &Tzif::Transition::at);
  ASSERT_NE(spring, tzif->transitions.end());
  EXPECT_EQ(spring->offset, seconds(-4 * 3600));
  EXPECT_EQ(std::prev(spring)->offset, seconds(-5 * 3600));

  // Every cut of the file short of its end is refused, never read past its end.
  for (std::size_t length = 0; length + 1 < content.size(); length += 7) {
    EXPECT_FALSE(ParseTzif(std::string_view(content).substr(0, length))) << length;
  }
  // A version 1 file: its 32-bit transitions and no rule.
  std::string version_one = content;
  version_one[4] = '\0';
  auto without_rule = ParseTzif(version_one);
  ASSERT_TRUE(without_rule) << without_rule.error().Message();
  EXPECT_EQ(without_rule->rule, "");
  EXPECT_TRUE(std::ranges::any_of(without_rule->transitions, [](const Tzif::Transition& t) {
    return t.at == date::sys_seconds(seconds(1772953200));
  }));
}

}  // namespace
}  // namespace belmoric::cron
