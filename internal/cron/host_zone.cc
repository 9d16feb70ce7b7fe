#include "internal/cron/host_zone.h"

#include <cstdlib>

#include "internal/base/file_system.h"
#include "internal/base/go_quote.h"
#include "internal/base/mutex.h"
#include "internal/base/os_error.h"
#include "internal/logging/logger.h"

namespace belmoric::cron {
namespace {

// The zone of `content`, read from `path`, under `name`.
base::Result<Zone> ZoneOfContent(const std::filesystem::path& path, std::string name,
                                 const base::Result<std::string>& content) {
  if (!content) return base::Fail(content.error());
  auto zone = Zone::FromZoneFile(std::move(name), *content);
  if (!zone) return base::Fail(base::Wrapf(zone.error(), "read {}", path.string()));
  return zone;
}

// The zone of the file at `path` (through any links), under `name`.
base::Result<Zone> ZoneFileAt(const std::filesystem::path& path, std::string name) {
  return ZoneOfContent(path, std::move(name), base::OsFileSystem().ReadFile(path.string()));
}

HostZone FromTz(const std::string& tz) {
  std::string_view text = tz;
  if (text.starts_with(':')) text.remove_prefix(1);
  if (text.empty()) return {Zone(), std::nullopt};
  auto file = text.starts_with('/') ? ZoneFileAt(std::filesystem::path(text), std::string(text))
                                    : LoadDatabaseZone(text);
  if (file) return {std::move(*file), std::nullopt};
  auto rule = PosixTzRule::Parse(text);
  if (rule) return {Zone::FromRule(std::string(text), std::move(*rule)), std::nullopt};
  return {Zone(), base::Errorf("TZ={}: neither a zone file ({}) nor a TZ rule ({})",
                               base::GoQuote(tz), file.error().Message(), rule.error().Message())};
}

// The zone name that `link` gives in its text, when it points into a zoneinfo tree.
std::optional<std::string> LinkedZoneName(const std::filesystem::path& link) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(link, error);
  if (error) return std::nullopt;
  const std::string text = target.lexically_normal().string();
  constexpr std::string_view kMarker = "zoneinfo/";
  const std::size_t found = text.rfind(kMarker);
  if (found == std::string::npos) return std::nullopt;
  return text.substr(found + kMarker.size());
}

}  // namespace

// The content of the file that the link resolves to is the zone, as the C library reads it: a link
// into a tree other than the system's names a zone that the system's database may hold otherwise.
// The link's text only names it.
HostZone LocaltimeZone(const std::filesystem::path& localtime,
                       const base::Result<std::string>& content) {
  auto zone =
      ZoneOfContent(localtime, LinkedZoneName(localtime).value_or(localtime.string()), content);
  if (!zone) return {Zone().FollowingHost(), zone.error()};
  return {std::move(*zone).FollowingHost(), std::nullopt};
}

HostZoneSources HostZoneSources::OfProcess() {
  HostZoneSources sources;
  if (const char* tz = std::getenv("TZ")) sources.tz = tz;
  return sources;
}

HostZone ReadHostZone(const HostZoneSources& sources) {
  if (!sources.tz) {
    return LocaltimeZone(sources.localtime,
                         base::OsFileSystem().ReadFile(sources.localtime.string()));
  }
  HostZone host = FromTz(*sources.tz);
  host.zone = std::move(host.zone).FollowingHost();
  return host;
}

Zone LoadHostZone() {
  return LoadHostZone(HostZoneSources::OfProcess());
}

Zone LoadHostZone(const HostZoneSources& sources) {
  return UsableHostZone(ReadHostZone(sources));
}

Zone UsableHostZone(HostZone host) {
  if (!host.unreadable) return std::move(host.zone);
  // The zone is read for every schedule in it: one record for as long as the reason stays.
  struct Warned {
    base::Mutex mu;
    std::string reason BELMORIC_GUARDED_BY(mu);
  };
  static Warned warned;
  base::MutexLock lock(warned.mu);
  if (host.unreadable->Message() != warned.reason) {
    warned.reason = host.unreadable->Message();
    logging::Default().Warn("host time zone unreadable, using UTC", "error", *host.unreadable,
                            "action", "set TZ or /etc/localtime to a zone the host can read");
  }
  return std::move(host.zone);
}

}  // namespace belmoric::cron
