/*
 * Holds back repeated installs that keep failing, with a wait that depends on the number of
 * failures in a row. Failures are kept per plugin and version in one map under mu_:
 * noteInstallFailure sets the next attempt, heldInstall compares it with the monotonic clock, and
 * noteInstalled or forgetPlugin ends the wait.
 */
#include "internal/modules/plugin_manager/install_backoff.h"

#include "internal/base/backoff.h"

namespace belmoric::plugin_manager {

std::optional<InstallBackoff::Held> InstallBackoff::heldInstall(const std::string& plugin,
                                                                const std::string& version,
                                                                const std::string& digest) const {
  const auto now = base::Monotonic().Now();
  base::MutexLock lock(mu_);
  auto found = failures_.find({plugin, version});
  // A different digest is not held by the old failure. At exactly next_attempt the hold is over,
  // so a returned retry_in is always above zero.
  if (found == failures_.end() || found->second.digest != digest ||
      now >= found->second.next_attempt) {
    return std::nullopt;
  }
  return Held{.cause = found->second.cause,
              .failures = found->second.failures,
              .retry_in = found->second.next_attempt - now};
}

InstallBackoff::Held InstallBackoff::noteInstallFailure(const std::string& plugin,
                                                        const std::string& version,
                                                        const std::string& digest,
                                                        const base::Error& cause) {
  const auto now = base::Monotonic().Now();
  base::MutexLock lock(mu_);
  Failure& failure = failures_[{plugin, version}];
  // A new digest starts its count afresh, so it does not inherit the long wait of the one before.
  if (failure.digest != digest) {
    failure = Failure{};
    failure.digest = digest;
  }
  ++failure.failures;
  // The count is already raised, so the first failure passes 0 and the second 1.
  const std::chrono::nanoseconds wait =
      base::DoublingBackoff(first_, failure.failures - 1, longest_);
  failure.failed_at = now;
  failure.next_attempt = base::Monotonic().After(wait);
  failure.cause = cause;
  return {.cause = cause, .failures = failure.failures, .retry_in = wait};
}

void InstallBackoff::noteInstalled(const std::string& plugin, const std::string& version) {
  base::MutexLock lock(mu_);
  failures_.erase({plugin, version});
}

bool InstallBackoff::forgetPlugin(const std::string& plugin) {
  base::MutexLock lock(mu_);
  // Entries are ordered by plugin first, so one plugin's versions lie side by side and the walk
  // ends at the next plugin.
  const auto first = failures_.lower_bound({plugin, ""});
  auto last = first;
  while (last != failures_.end() && last->first.first == plugin)
    ++last;
  const bool held = first != last;
  failures_.erase(first, last);
  return held;
}

std::optional<base::Error> InstallBackoff::lastFailure(const std::string& plugin) const {
  base::MutexLock lock(mu_);
  const Failure* latest = nullptr;
  for (auto it = failures_.lower_bound({plugin, ""});
       it != failures_.end() && it->first.first == plugin; ++it) {
    // With equal times the entry met first is kept.
    if (!latest || it->second.failed_at > latest->failed_at) latest = &it->second;
  }
  if (!latest) return std::nullopt;
  return latest->cause;
}

}  // namespace belmoric::plugin_manager
