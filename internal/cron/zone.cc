#include "internal/cron/zone.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>

#include "internal/base/go_quote.h"
#include "internal/cron/tzif.h"

namespace belmoric::cron {
namespace {

// Where the OS tz database that date/tz reads keeps its zone files.
constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo/";

bool SafeZoneName(std::string_view name) {
  return !name.starts_with('/') && name.find("..") == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<Zone> LoadDatabaseZone(std::string_view name) {
  if (!SafeZoneName(name)) {
    return base::Fail(base::Errorf("invalid time zone name {}", base::GoQuote(name)));
  }
  try {
    return Zone::FromDatabase(date::locate_zone(name), std::string(name));
  } catch (const std::exception&) {
    return base::Fail(base::Errorf("unknown time zone {}", base::GoQuote(name)));
  }
}

base::Result<Zone> LoadHostZone() {
  // As the C library does: TZ names the zone when set, an empty TZ means UTC.
  if (const char* tz = std::getenv("TZ")) {
    std::string_view name = tz;
    if (name.starts_with(':')) name.remove_prefix(1);
    if (name.empty()) return Zone();
    if (name == "UTC") return Zone();
    if (auto zone = LoadDatabaseZone(name)) return zone;
    return Zone();
  }
  try {
    const date::time_zone* zone = date::current_zone();
    return Zone::FromDatabase(zone, zone->name());
  } catch (const std::exception&) {
    // A host without a readable /etc/localtime keeps its clocks in UTC.
    return Zone();
  }
}

}  // namespace

Zone Zone::FromDatabase(const date::time_zone* zone, std::string name) {
  Zone result;
  result.zone_ = zone;
  result.name_ = std::move(name);
  result.far_rule_ = ReadFarRule(result.name_);
  return result;
}

std::shared_ptr<const Zone::FarRule> Zone::ReadFarRule(const std::string& name) {
  std::ifstream file(std::string(kZoneInfoDir) + name, std::ios::binary);
  if (!file) return nullptr;
  const std::string content{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  auto tail = ParseTzifTail(content);
  if (!tail || tail->rule.empty()) return nullptr;
  auto rule = PosixTzRule::Parse(tail->rule);
  if (!rule) return nullptr;
  return std::make_shared<const FarRule>(FarRule{tail->last_transition, std::move(*rule)});
}

bool Zone::RuleCovers(date::sys_seconds instant) const {
  return far_rule_ && (!far_rule_->from || instant >= *far_rule_->from);
}

date::local_seconds Zone::ToLocal(date::sys_seconds instant) const {
  if (zone_ == nullptr) return date::local_seconds(instant.time_since_epoch());
  if (RuleCovers(instant)) {
    return date::local_seconds(instant.time_since_epoch() + far_rule_->rule.OffsetAt(instant));
  }
  return zone_->to_local(instant);
}

ZonePeriod Zone::PeriodAt(date::sys_seconds instant) const {
  if (zone_ == nullptr) {
    return {date::sys_days(date::year::min() / date::January / 1),
            date::sys_days(date::year::max() / date::December / 31), std::chrono::seconds(0)};
  }
  if (RuleCovers(instant)) {
    const PosixTzRule::Bounds bounds = far_rule_->rule.BoundsAt(instant);
    ZonePeriod period{bounds.begin, bounds.end, far_rule_->rule.OffsetAt(instant)};
    if (far_rule_->from) period.begin = std::max(period.begin, *far_rule_->from);
    return period;
  }
  const date::sys_info info = zone_->get_info(instant);
  ZonePeriod period{info.begin, info.end, info.offset};
  if (far_rule_ && far_rule_->from) period.end = std::min(period.end, *far_rule_->from);
  return period;
}

base::Result<Zone> LoadZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone();
  if (name == "Local") return LoadHostZone();
  return LoadDatabaseZone(name);
}

}  // namespace belmoric::cron
