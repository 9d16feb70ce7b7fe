#include "internal/cron/host_zone_watch.h"

#include <sys/stat.h>

#include "internal/base/file_system.h"
#include "internal/cron/tzif.h"

namespace belmoric::cron {
namespace {

// The changes of offset ahead that two zones must share to count as one: a year of daylight saving
// time, its start and its end.
constexpr int kChangesCompared = 2;

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file that no zone name names, such as a copy at /etc/localtime, says what it is by its rule.
std::string Describe(const Zone& zone, const std::string& content) {
  if (!zone.name().starts_with('/')) return zone.name();
  auto tzif = ParseTzif(content);
  if (!tzif || tzif->rule.empty()) return zone.name();
  return zone.name() + " (" + tzif->rule + ")";
}

// The same name, the same offset at `now` and the same next changes of offset: what the jobs of
// the zone run by.
bool SameRulesAhead(const Zone& a, const Zone& b, date::sys_seconds now) {
  if (a.name() != b.name()) return false;
  date::sys_seconds at = now;
  for (int change = 0;; ++change) {
    if (a.PeriodAt(at).offset != b.PeriodAt(at).offset) return false;
    if (change == kChangesCompared) return true;
    const auto next = a.NextChange(at);
    if (next != b.NextChange(at)) return false;
    if (!next) return true;
    at = *next;
  }
}

}  // namespace

bool HostZoneWatch::Identity::operator==(const Identity& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

HostZoneWatch::HostZoneWatch(HostZoneSources sources, std::optional<logging::Logger> logger)
    : sources_(std::move(sources)), logger_(std::move(logger)) {
  if (sources_.tz) {
    zone_ = LoadHostZone(sources_);
    description_ = zone_.name();
    return;
  }
  // Taken before the content: a change while it is read shows at the next look.
  identity_ = IdentityOf(sources_.localtime);
  const auto content = base::OsFileSystem().ReadFile(sources_.localtime.string());
  content_ = content ? *content : content.error().Message();
  zone_ = UsableHostZone(LocaltimeZone(sources_.localtime, content));
  description_ = Describe(zone_, content_);
}

HostZoneWatch::Identity HostZoneWatch::IdentityOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {.exists = true,
          .device = st.st_dev,
          .inode = st.st_ino,
          .size = st.st_size,
          .modified = st.st_mtim,
          .changed = st.st_ctim};
}

std::optional<HostZoneWatch::Change> HostZoneWatch::Refresh(date::sys_seconds now) {
  if (sources_.tz) return std::nullopt;
  const Identity identity = IdentityOf(sources_.localtime);
  if (identity == identity_) return std::nullopt;
  identity_ = identity;
  const auto content = base::OsFileSystem().ReadFile(sources_.localtime.string());
  const std::string text = content ? *content : content.error().Message();
  HostZone host = LocaltimeZone(sources_.localtime, content);
  if (host.unreadable && identity.exists) {
    // Written in place and seen between its truncation and the end of the write, most likely: the
    // next change of the file tells. The same bytes again are no news: the file's times change
    // without them, as a rename sets the change time of the file that it moves.
    if (text == unreadable_) return std::nullopt;
    (logger_ ? *logger_ : logging::Default())
        .Log(unreadable_ ? logging::kLevelDebug : logging::kLevelWarn,
             "host time zone file unreadable, zone kept", "path", sources_.localtime.string(),
             "error", *host.unreadable, "zone", description_, "action",
             "write /etc/localtime whole, by a rename, with a zone file the host can read");
    unreadable_ = text;
    return std::nullopt;
  }
  unreadable_.reset();
  if (text == content_) return std::nullopt;
  Zone zone = UsableHostZone(std::move(host));
  std::string description = Describe(zone, text);
  Change change{.old_zone = description_,
                .new_zone = description,
                .rules_changed = !SameRulesAhead(zone_, zone, now)};
  zone_ = std::move(zone);
  content_ = text;
  description_ = std::move(description);
  return change;
}

}  // namespace belmoric::cron
