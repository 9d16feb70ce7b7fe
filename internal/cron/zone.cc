/*
 * Answers which offset from UTC holds at an instant and when it next changes. A zone draws on a
 * base (the tz database, a zone file's table, or plain UTC) and, where it has one, a TZ rule that
 * takes over at the file's last transition. PeriodAt picks between them through RuleCovers, and
 * cuts the periods of both at the hand-over so that they meet without overlapping; NextChange
 * walks from period to period.
 */
#include "internal/cron/zone.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>

#include "internal/base/go_quote.h"
#include "internal/cron/host_zone.h"

namespace belmoric::cron {
namespace {

bool SafeZoneName(std::string_view name) {
  return !name.starts_with('/') && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The start and the end of all time that a period can name.
constexpr date::sys_seconds kFirst = date::sys_days(date::year::min() / date::January / 1);
// NextChange takes a period that ends here or later as one that never ends.
constexpr date::sys_seconds kLast = date::sys_days(date::year::max() / date::December / 31);

}  // namespace

Zone Zone::FromDatabase(const date::time_zone* zone, std::string name) {
  Zone result;
  result.zone_ = zone;
  result.name_ = std::move(name);
  std::ifstream file(std::string(kZoneInfoDir) + "/" + result.name_, std::ios::binary);
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A file that cannot be opened gives empty content, which does not parse: the zone then keeps
  // the database's offsets throughout.
  if (auto tzif = ParseTzif(content)) result.far_rule_ = FarRuleOf(*tzif);
  return result;
}

base::Result<Zone> Zone::FromZoneFile(std::string name, std::string_view content) {
  auto tzif = ParseTzif(content);
  if (!tzif) return base::Fail(tzif.error());
  Zone result;
  // Must come before the table is moved out of `tzif`.
  result.far_rule_ = FarRuleOf(*tzif);
  result.table_ = std::make_shared<const Tzif>(std::move(*tzif));
  result.name_ = std::move(name);
  return result;
}

Zone Zone::FromRule(std::string name, PosixTzRule rule) {
  Zone result;
  result.far_rule_ = std::make_shared<const FarRule>(FarRule{std::nullopt, std::move(rule)});
  result.name_ = std::move(name);
  return result;
}

std::shared_ptr<const Zone::FarRule> Zone::FarRuleOf(const Tzif& tzif) {
  if (tzif.rule.empty()) return nullptr;
  auto rule = PosixTzRule::Parse(tzif.rule);
  if (!rule) return nullptr;
  std::optional<date::sys_seconds> from;
  // Without transitions `from` stays empty, and the rule holds at every instant in place of the
  // initial offset.
  if (!tzif.transitions.empty()) from = tzif.transitions.back().at;
  return std::make_shared<const FarRule>(FarRule{from, std::move(*rule)});
}

bool Zone::RuleCovers(date::sys_seconds instant) const {
  return far_rule_ && (!far_rule_->from || instant >= *far_rule_->from);
}

date::local_seconds Zone::ToLocal(date::sys_seconds instant) const {
  // Past the hand-over the wall time is the instant plus the offset: 2215062000 in New York (07:00
  // UTC) with -14400 s reads 03:00.
  if (zone_ != nullptr && !RuleCovers(instant)) return zone_->to_local(instant);
  return date::local_seconds(instant.time_since_epoch() + PeriodAt(instant).offset);
}

ZonePeriod Zone::PeriodAt(date::sys_seconds instant) const {
  if (RuleCovers(instant)) {
    const PosixTzRule::Bounds bounds = far_rule_->rule.BoundsAt(instant);
    ZonePeriod period{bounds.begin, bounds.end, far_rule_->rule.OffsetAt(instant)};
    // The rule's own period may begin before the hand-over, where the base still decides.
    if (far_rule_->from) period.begin = std::max(period.begin, *far_rule_->from);
    return period;
  }
  ZonePeriod period{kFirst, kLast, std::chrono::seconds(0)};
  if (table_) {
    period = TablePeriodAt(instant);
  } else if (zone_ != nullptr) {
    const date::sys_info info = zone_->get_info(instant);
    period = {info.begin, info.end, info.offset};
  }
  // The base's last period would otherwise run on into the rule's time.
  if (far_rule_ && far_rule_->from) period.end = std::min(period.end, *far_rule_->from);
  return period;
}

std::optional<date::sys_seconds> Zone::NextChange(date::sys_seconds after) const {
  const std::chrono::seconds offset = PeriodAt(after).offset;
  // Periods may end where the offset stays (a change of name only, a rule's new year): they are
  // passed over. A table ends, and a rule changes within a year or never.
  date::sys_seconds at = after;
  for (;;) {
    // The offset at `at` still equals the first one here, so a rule without daylight saving time
    // can no longer change it.
    if (RuleCovers(at) && !far_rule_->rule.has_daylight()) return std::nullopt;
    const date::sys_seconds end = PeriodAt(at).end;
    if (end >= kLast) return std::nullopt;
    // Berlin from 2045-11-01 passes the new year, where one hour stays, and stops at 2046-03-25
    // 01:00Z.
    at = end;
    if (PeriodAt(at).offset != offset) return at;
  }
}

ZonePeriod Zone::TablePeriodAt(date::sys_seconds instant) const {
  const auto& transitions = table_->transitions;
  // The first transition after the instant ends its period; the one before begins it.
  const auto next = std::upper_bound(
      transitions.begin(), transitions.end(), instant,
      [](date::sys_seconds at, const Tzif::Transition& transition) { return at < transition.at; });
  // An instant equal to a transition belongs to the period it begins: with transitions at 100 and
  // 200, instant 100 gives 100 to 200. Before the first one, the initial offset holds from kFirst.
  ZonePeriod period{kFirst, kLast, table_->initial_offset};
  if (next != transitions.end()) period.end = next->at;
  if (next != transitions.begin()) {
    period.begin = std::prev(next)->at;
    period.offset = std::prev(next)->offset;
  }
  return period;
}

base::Result<Zone> LoadDatabaseZone(std::string_view name) {
  if (!SafeZoneName(name)) {
    return base::Fail(base::Errorf("invalid time zone name {}", base::GoQuote(name)));
  }
  try {
    // locate_zone reports an unknown name by throwing; the catch turns that into a failed Result.
    return Zone::FromDatabase(date::locate_zone(name), std::string(name));
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("unknown time zone {}", base::GoQuote(name)));
  }
}

base::Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return LoadHostZone();
  return LoadDatabaseZone(name);
}

}  // namespace belmoric::cron
