/*
 * Turns configuration values into the plugin manager's settings, so that a caller gets a usable
 * result whatever is configured. Read calls one getter for each setting or group, and all of them
 * fetch their text through getConfigValue. A failed lookup is replaced there, while a value that
 * was found but cannot be used is handled by the getter that interprets it, which logs the
 * problem. No error reaches the caller; the log is the only place where a replaced value shows.
 */
#include "internal/modules/plugin_manager/manager_settings.h"

#include "internal/base/context.h"
#include "internal/base/go_duration.h"
#include "internal/configutil/client.h"

namespace belmoric::plugin_manager {

std::string SettingsReader::getConfigValue(std::string_view key, std::string_view fallback) const {
  std::string value;
  // Any read error counts as a missing value, so a failing configuration service and an unset key
  // both give the fallback, noted only at debug level.
  if (auto read = configutil::Get(base::Context::Background(), bus_, key, &value); !read) {
    logger_.Debug("config value not found", "key", key, "error", read.error(), "using default",
                  fallback);
    return std::string(fallback);
  }
  logger_.Debug("config value retrieved", "config_key", key, "value", value);
  return value;
}

std::chrono::nanoseconds SettingsReader::getDurationConfig(std::string_view key,
                                                           std::string_view fallback,
                                                           std::string_view label) const {
  const std::string configured = getConfigValue(key, fallback);
  // Compared before parsing, since the word is no duration; the match is exact and case-sensitive.
  if (configured == "skip") {
    logger_.Debug(std::string(label) + " explicitly disabled", "configured", configured);
    return {};
  }
  auto parsed = base::ParseGoDuration(configured);
  std::chrono::nanoseconds value{};
  // Zero is accepted as configured: "0s" gives zero just as "skip" does, while "-5s" parses but is
  // replaced by the fallback.
  if (parsed && *parsed >= std::chrono::nanoseconds::zero()) {
    value = *parsed;
  } else {
    logger_.Warn("plugin manager duration defaulted", "reason",
                 "configured duration is invalid or negative", "action",
                 "safe default applied; configure a valid non-negative duration", "setting", label,
                 "configured", configured, "default", fallback);
    // A negative duration parsed without an error, so there are no details to log for it.
    if (!parsed) {
      logger_.Debug("plugin manager duration parse failure details", "setting", label, "error",
                    parsed.error());
    }
    // The fallback has to be a valid duration itself; one that does not parse would end as zero,
    // which for some settings means disabled.
    value = base::ParseGoDuration(fallback).value_or(std::chrono::nanoseconds::zero());
  }
  logger_.Debug(std::string(label) + " configured", "value", value);
  return value;
}

UpgradeBehavior SettingsReader::getUpgradeBehavior() const {
  const std::string configured = getConfigValue(kUpgradeBeforeStartKey, "upgrade");
  auto behavior = ParseUpgradeBehavior(configured);
  if (!behavior) {
    logger_.Warn("invalid upgrade before start value, using default", "reason",
                 "configured upgrade behavior is not supported", "action",
                 "safe default applied; configure a supported upgrade behavior", "configured",
                 configured, "default", "upgrade");
    // Filled in here so that the dereferences below always find a value.
    behavior = UpgradeBehavior::kUpgrade;
  }
  logger_.Debug("plugin upgrade before start configured", "behavior", String(*behavior));
  return *behavior;
}

std::chrono::nanoseconds SettingsReader::getIdleSweepInterval() const {
  const auto interval = getDurationConfig(kIdleSweepIntervalKey, kDefaultIdleSweepInterval,
                                          "plugin idle sweep interval");
  // Only "skip" and zero durations fail this test; a negative or malformed value has already
  // become 30s in getDurationConfig.
  if (interval > std::chrono::nanoseconds::zero()) return interval;
  logger_.Warn("plugin manager duration defaulted", "reason",
               "parked changes need a sweep interval", "action",
               "safe default applied; configure a positive duration", "setting",
               "plugin idle sweep interval", "default", kDefaultIdleSweepInterval);
  // This constant and the text kDefaultIdleSweepInterval state the same 30 seconds separately, so
  // they must be changed together.
  return kIdleSweepInterval;
}

RepoSettings SettingsReader::getRepoSettings() const {
  RepoSettings repo{.manifest_url = getConfigValue(kManifestURLKey, defaultManifestURL())};
  // The built-in key stands in only when the lookup fails. A configured key that does not decode
  // is not replaced by it, so a typing error never switches to another key unnoticed.
  auto key = decodeRepoPublicKey(getConfigValue(kRepoPublicKeyKey, repoIndexPublicKey()));
  if (key) {
    repo.public_key = *key;
  } else {
    logger_.Error("plugin repository key unusable, every repository index is refused", "error",
                  key.error(), "setting", kRepoPublicKeyKey);
  }
  repo.ca_file = getConfigValue(kRepoCAFileKey, "");
  repo.stall_timeout = getDurationConfig(kDownloadStallTimeoutKey, kDefaultDownloadStallTimeout,
                                         "plugin download stall time-out");
  return repo;
}

ManagerSettings SettingsReader::Read() const {
  ManagerSettings settings;
  settings.repo = getRepoSettings();
  settings.check_interval = getDurationConfig(kCheckIntervalKey, "24h", "plugin check interval");
  settings.upgrade_before_start = getUpgradeBehavior();
  settings.upgrade_after_start =
      getDurationConfig(kUpgradeAfterStartKey, "300s", "plugin upgrade after start delay");
  settings.idle_sweep_interval = getIdleSweepInterval();
  // Zero is kept here, unlike for the sweep interval: a longest wait of zero makes InstallBackoff
  // hold nothing.
  settings.install_retry_max = getDurationConfig(kInstallRetryMaxKey, kDefaultInstallRetryMax,
                                                 "plugin install retry maximum");
  return settings;
}

}  // namespace belmoric::plugin_manager
