#include "internal/configbridge/resume_sync.h"

namespace belmoric::configbridge {

void CatchUpOnDatabaseReady(configsync::Manager& manager, const logging::Logger& logger,
                            const base::Signal* stop) {
  const configsync::Manager::Missed missed = manager.MissedAtStartUp();
  if (missed.empty()) {
    logger.Debug("config sync already initialized, skipping on database restart");
    return;
  }
  logger.Info("database is ready again, doing what config sync missed at start-up",
              "undeclared_types", missed.undeclared, "unread_types", missed.unread);
  manager.RetryMissed(stop);
}

}  // namespace belmoric::configbridge
