#include "internal/cron/host_zone_watch.h"

#include <sys/stat.h>

#include "internal/base/file_system.h"
#include "internal/cron/tzif.h"

namespace belmoric::cron {
namespace {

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

}  // namespace

bool HostZoneWatch::Identity::operator==(const Identity& other) const {
  return exists == other.exists && device == other.device && inode == other.inode &&
         size == other.size && SameTime(modified, other.modified) &&
         SameTime(changed, other.changed);
}

HostZoneWatch::HostZoneWatch(HostZoneSources sources) : sources_(std::move(sources)) {
  if (sources_.tz) {
    zone_ = LoadHostZone(sources_);
    description_ = zone_.name();
    return;
  }
  Read();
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

void HostZoneWatch::Read() {
  // Taken before the content: a change while it is read shows at the next look.
  identity_ = IdentityOf(sources_.localtime);
  const auto content = base::OsFileSystem().ReadFile(sources_.localtime.string());
  content_ = content ? *content : content.error().Message();
  zone_ = UsableHostZone(LocaltimeZone(sources_.localtime, content));
  description_ = Describe(zone_, content_);
}

std::optional<HostZoneWatch::Change> HostZoneWatch::Refresh() {
  if (sources_.tz || IdentityOf(sources_.localtime) == identity_) return std::nullopt;
  const std::string content = content_;
  const std::string description = description_;
  Read();
  if (content == content_ && description == description_) return std::nullopt;
  return Change{description, description_};
}

}  // namespace belmoric::cron
