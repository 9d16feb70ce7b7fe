#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_manager {

// The error of an install not tried because the last attempt of the same package failed a moment
// ago; its chain holds that attempt's cause too.
inline const base::Error ErrInstallHeld("plugin install held after a failed attempt");

// The plugin versions whose installation failed, and when each may be tried again. A package
// that cannot be downloaded or unpacked now (a full disk, an archive no extractor takes) would
// otherwise be fetched again at every pass: after a failure a version waits `first`, twice as long
// after each further failure, at most `longest`. A catalog entry with another digest is another
// package and is tried at once; so is every version of a plugin that an operator names.
//
// Times are on the process's monotonic clock. Safe to use from any thread.
class InstallBackoff {
 public:
  // A held install: why, after how many failed attempts, and for how much longer.
  struct Held {
    base::Error cause;
    int failures = 0;
    std::chrono::nanoseconds retry_in{};
  };

  InstallBackoff(std::chrono::nanoseconds first, std::chrono::nanoseconds longest)
      : first_(first), longest_(longest) {}

  // What holds the install of `version` of `plugin` from the package with `digest`; none when it
  // may be tried now.
  std::optional<Held> heldInstall(const std::string& plugin, const std::string& version,
                                  const std::string& digest) const;
  // Notes a failed attempt and returns the wait before the next one.
  Held noteInstallFailure(const std::string& plugin, const std::string& version,
                          const std::string& digest, const base::Error& cause);
  void noteInstalled(const std::string& plugin, const std::string& version);
  // Lets every version of `plugin` be tried at once; false when none was held.
  bool forgetPlugin(const std::string& plugin);

  // The cause of the latest failed install of any version of `plugin`.
  std::optional<base::Error> lastFailure(const std::string& plugin) const;

 private:
  struct Failure {
    std::string digest;
    int failures = 0;
    base::MonoClock::time_point failed_at;
    base::MonoClock::time_point next_attempt;
    base::Error cause{""};
  };
  using Key = std::pair<std::string, std::string>;

  const std::chrono::nanoseconds first_;
  const std::chrono::nanoseconds longest_;
  mutable base::Mutex mu_;
  std::map<Key, Failure> failures_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_manager
