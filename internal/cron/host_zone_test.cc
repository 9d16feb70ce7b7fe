#include "internal/cron/host_zone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/rfc3339.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/simulated_wall_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/testing/zone_file.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::cron {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

date::sys_seconds Instant(std::string_view text) {
  return base::ParseRFC3339Seconds(text).value();
}

// Berlin's offsets in winter and summer, on either side of a change, and past the zone file's
// last transition, where its rule takes over.
void ExpectBerlin(const Zone& zone) {
  EXPECT_EQ(zone.PeriodAt(Instant("2026-01-15T12:00:00Z")).offset, 1h);
  EXPECT_EQ(zone.PeriodAt(Instant("2026-03-29T00:59:59Z")).offset, 1h);
  EXPECT_EQ(zone.PeriodAt(Instant("2026-03-29T01:00:00Z")).offset, 2h);
  EXPECT_EQ(zone.PeriodAt(Instant("2026-07-15T12:00:00Z")).offset, 2h);
  EXPECT_EQ(zone.PeriodAt(Instant("2045-07-01T12:00:00Z")).offset, 2h);
  EXPECT_EQ(zone.PeriodAt(Instant("2045-12-01T12:00:00Z")).offset, 1h);
  EXPECT_EQ(date::format("%F %T", zone.ToLocal(Instant("2026-10-25T00:30:00Z"))),
            "2026-10-25 02:30:00");
  EXPECT_EQ(date::format("%F %T", zone.ToLocal(Instant("2026-10-25T01:30:00Z"))),
            "2026-10-25 02:30:00");
}

class HostZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("copy", testing::SystemZoneFile("Europe/Berlin"));
    dir_.Write("not-a-zone", "Europe/Berlin\n");
    std::filesystem::create_symlink(std::string(kZoneInfoDir) + "/Europe/Berlin",
                                    dir_.File("link"));
    // A zoneinfo tree of its own whose "Europe/Berlin" holds Kathmandu's zone: a link into it
    // names a zone the system's database also has, with other content.
    dir_.Write("tree/zoneinfo/Europe/Berlin", testing::SystemZoneFile("Asia/Kathmandu"));
    std::filesystem::create_symlink(dir_.File("tree/zoneinfo/Europe/Berlin"), dir_.File("other"));
    std::filesystem::create_symlink("tree/zoneinfo/Europe/Berlin", dir_.File("relative"));
    std::filesystem::create_symlink("other", dir_.File("chain"));
  }

  HostZoneSources Localtime(const std::string& name) const {
    return {.tz = std::nullopt, .localtime = dir_.File(name)};
  }
  static HostZoneSources Tz(std::string tz) {
    return {.tz = std::move(tz), .localtime = "/nonexistent/localtime"};
  }

  base::testing::TempDir dir_;
};

TEST_F(HostZoneTest, EveryFormTheCLibraryReads) {
  const struct {
    std::string name;
    HostZoneSources sources;
  } berlin[] = {
      {"a path after a colon", Tz(":/usr/share/zoneinfo/Europe/Berlin")},
      {"a path", Tz("/usr/share/zoneinfo/Europe/Berlin")},
      {"a name", Tz("Europe/Berlin")},
      {"a name after a colon", Tz(":Europe/Berlin")},
      {"a TZ rule", Tz("CET-1CEST,M3.5.0,M10.5.0/3")},
      {"a link into the database", Localtime("link")},
      {"a file with no name", Localtime("copy")},
  };
  for (const auto& c : berlin) {
    SCOPED_TRACE(c.name);
    const HostZone host = ReadHostZone(c.sources);
    EXPECT_FALSE(host.unreadable) << host.unreadable->Message();
    ExpectBerlin(host.zone);
  }
  EXPECT_EQ(ReadHostZone(Localtime("link")).zone.name(), "Europe/Berlin");

  const struct {
    std::string name;
    HostZoneSources sources;
    std::string unreadable;  // empty: UTC as asked
  } utc[] = {
      {"an empty TZ", Tz(""), ""},
      {"a colon alone", Tz(":"), ""},
      {"neither a zone nor a rule", Tz("Nowhere/Atlantis"), R"(TZ="Nowhere/Atlantis")"},
      {"a missing file", Tz(":/nonexistent/zone"),
       "open /nonexistent/zone: no such file or directory"},
      {"no localtime", Localtime("missing"), dir_.File("missing")},
      {"a localtime that is no zone file", Localtime("not-a-zone"), "malformed zone file"},
  };
  for (const auto& c : utc) {
    SCOPED_TRACE(c.name);
    const HostZone host = ReadHostZone(c.sources);
    EXPECT_EQ(host.zone.PeriodAt(Instant("2026-07-15T12:00:00Z")).offset, 0s);
    if (c.unreadable.empty()) {
      EXPECT_FALSE(host.unreadable);
    } else {
      ASSERT_TRUE(host.unreadable);
      EXPECT_NE(host.unreadable->Message().find(c.unreadable), std::string::npos)
          << host.unreadable->Message();
    }
  }
}

// A link into a zoneinfo tree other than the system's is read at the file it resolves to, as the
// C library reads it, however the link is written; it is not taken for the system's zone of the
// name in its text.
TEST_F(HostZoneTest, ALinkIsReadAtTheFileItResolvesTo) {
  for (const char* link : {"other", "relative", "chain"}) {
    SCOPED_TRACE(link);
    const HostZone host = ReadHostZone(Localtime(link));
    EXPECT_FALSE(host.unreadable) << host.unreadable->Message();
    EXPECT_EQ(host.zone.PeriodAt(Instant("2026-01-15T12:00:00Z")).offset, 5h + 45min);
    EXPECT_EQ(host.zone.PeriodAt(Instant("2026-07-15T12:00:00Z")).offset, 5h + 45min);
  }
}

// On the simulated wall clock, a job at noon in the host's zone runs at the host's noon: Berlin's
// for a TZ rule and a copy of its file, Kathmandu's for a link into the tree that holds it under
// Berlin's name.
TEST_F(HostZoneTest, ANoonJobRunsAtTheHostsNoon) {
  const struct {
    std::string name;
    HostZoneSources sources;
    std::string noon;
  } cases[] = {
      {"a TZ rule", Tz("CET-1CEST,M3.5.0,M10.5.0/3"), "2026-01-15T11:00:00Z"},
      {"a file with no name", Localtime("copy"), "2026-01-15T11:00:00Z"},
      {"a link into another tree", Localtime("other"), "2026-01-15T06:15:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::SimulatedClock mono;
    base::testing::ScopedMonotonic installed(mono);
    base::testing::SimulatedWallClock wall(mono, base::ParseRFC3339(c.noon).value() - 30s);
    Scheduler scheduler({.clock = &wall, .host_zone = c.sources});
    std::vector<std::string> runs;
    base::Mutex mu;
    base::CondVar ran;
    auto id = scheduler.AddCron("0 12 * * *", {}, [&](const cron::Run& run) {
      base::MutexLock lock(mu);
      runs.push_back(base::FormatRFC3339(run.due, base::TimeZone::kUTC));
      ran.NotifyAll();
    });
    ASSERT_TRUE(id);
    scheduler.Start();
    for (int second = 0; second < 31; ++second) {
      ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
      mono.Advance(1s);
    }
    {
      base::MutexLock lock(mu);
      ASSERT_TRUE(base::testing::WaitBounded(ran, mu, 30s, [&] { return !runs.empty(); }));
    }
    ASSERT_TRUE(scheduler.Shutdown());
    EXPECT_EQ(runs, std::vector<std::string>{c.noon});
  }
}

// /etc/localtime changes while the jobs wait: a file replaced, the same file written over, a link
// pointed elsewhere. From the next look on every job in the host's zone, made before or after the
// change, runs at Kathmandu's noon instead of Berlin's, and a record names both zones; a job in a
// zone of its own keeps it.
TEST_F(HostZoneTest, JobsInTheHostsZoneFollowAChangeOfIt) {
  const auto berlin = testing::SystemZoneFile("Europe/Berlin");
  const auto kathmandu = testing::SystemZoneFile("Asia/Kathmandu");
  const auto replace = [&](const std::string& name, const std::string& content) {
    std::filesystem::rename(dir_.Write(name + ".new", content), dir_.File(name));
  };
  const auto relink = [&](const std::string& name, const std::string& zone) {
    std::filesystem::create_symlink(std::string(kZoneInfoDir) + "/" + zone,
                                    dir_.File(name + ".new"));
    std::filesystem::rename(dir_.File(name + ".new"), dir_.File(name));
  };
  const struct {
    std::string name;
    std::string file;
    std::function<void()> before;
    std::function<void()> change;
    std::string old_zone;
    std::string new_zone;
  } cases[] = {
      {"a file replaced", "replaced", [&] { dir_.Write("replaced", berlin); },
       [&] { replace("replaced", kathmandu); },
       dir_.File("replaced") + " (CET-1CEST,M3.5.0,M10.5.0/3)",
       dir_.File("replaced") + " (<+0545>-5:45)"},
      {"a file written over", "written", [&] { dir_.Write("written", berlin); },
       [&] { dir_.Write("written", kathmandu); },
       dir_.File("written") + " (CET-1CEST,M3.5.0,M10.5.0/3)",
       dir_.File("written") + " (<+0545>-5:45)"},
      {"a link pointed elsewhere", "linked", [&] { relink("linked", "Europe/Berlin"); },
       [&] { relink("linked", "Asia/Kathmandu"); }, "Europe/Berlin", "Asia/Kathmandu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto records = std::make_shared<logging::testing::RecordingHandler>();
    logging::testing::ScopedDefaultLogger installed_logger(records);
    base::testing::SimulatedClock mono;
    base::testing::ScopedMonotonic installed(mono);
    base::testing::SimulatedWallClock wall(mono,
                                           base::ParseRFC3339("2026-01-15T06:14:00Z").value());
    c.before();
    Scheduler scheduler({.clock = &wall, .host_zone = Localtime(c.file)});
    std::vector<std::string> runs;
    base::Mutex mu;
    base::CondVar ran;
    const auto record = [&](std::string name) {
      return [&, name](const cron::Run& run) {
        base::MutexLock lock(mu);
        runs.push_back(name + "@" + base::FormatRFC3339(run.due, base::TimeZone::kUTC));
        ran.NotifyAll();
      };
    };
    std::map<std::string, std::string> ids;
    for (const auto& [name, crontab] :
         std::map<std::string, std::string>{{"local", "TZ=Local 0 12 * * *"},
                                            {"default", "0 12 * * *"},
                                            {"berlin", "TZ=Europe/Berlin 0 12 * * *"}}) {
      auto id = scheduler.AddCron(crontab, {}, record(name));
      ASSERT_TRUE(id) << id.error().Message();
      ids[name] = *id;
    }
    scheduler.Start();
    for (const auto& [name, id] : ids)
      EXPECT_EQ(base::FormatRFC3339(scheduler.NextRun(id).value(), base::TimeZone::kUTC),
                "2026-01-15T11:00:00Z")
          << name;

    c.change();
    ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
    mono.Advance(1s);
    EXPECT_TRUE(records->WaitFor("host time zone changed"));
    auto later = scheduler.AddCron("TZ=Local 0 12 * * *", {}, record("later"));
    ASSERT_TRUE(later);
    ids["later"] = *later;
    std::map<std::string, std::string> next;
    for (const auto& [name, id] : ids)
      next[name] = base::FormatRFC3339(scheduler.NextRun(id).value(), base::TimeZone::kUTC);
    EXPECT_EQ(next, (std::map<std::string, std::string>{{"berlin", "2026-01-15T11:00:00Z"},
                                                        {"default", "2026-01-15T06:15:00Z"},
                                                        {"later", "2026-01-15T06:15:00Z"},
                                                        {"local", "2026-01-15T06:15:00Z"}}));
    for (int second = 0; second < 60; ++second) {
      ASSERT_TRUE(mono.WaitForDeadline(mono.Now() + 1s));
      mono.Advance(1s);
    }
    {
      base::MutexLock lock(mu);
      ASSERT_TRUE(base::testing::WaitBounded(ran, mu, 30s, [&] { return runs.size() >= 3; }));
    }
    ASSERT_TRUE(scheduler.Shutdown());
    std::ranges::sort(runs);
    EXPECT_EQ(runs, (std::vector<std::string>{"default@2026-01-15T06:15:00Z",
                                              "later@2026-01-15T06:15:00Z",
                                              "local@2026-01-15T06:15:00Z"}));
    // A look between the truncation and the write of a file written over sees no zone, and
    // keeps Berlin's.
    const auto changed = records->RecordsOf("host time zone changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].level, logging::kLevelInfo);
    EXPECT_EQ(logging::testing::AttrText(changed[0], "old_zone"), c.old_zone);
    EXPECT_EQ(logging::testing::AttrText(changed[0], "new_zone"), c.new_zone);
  }
}

}  // namespace
}  // namespace belmoric::cron
