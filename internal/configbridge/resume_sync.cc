/*
 * Asks the manager what it missed, and either logs that nothing is due or logs the amounts and
 * starts the retry.
 */
#include "internal/configbridge/resume_sync.h"

namespace belmoric::configbridge {

void CatchUpOnDatabaseReady(configsync::Manager& manager, const logging::Logger& logger,
                            const base::Signal* stop) {
  // Serves the decision and the log only; RetryMissed is not handed these amounts.
  const configsync::Manager::Missed missed = manager.MissedWork();
  if (missed.empty()) {
    logger.Debug("config sync already initialized, skipping on database restart");
    return;
  }
  logger.Info("database is ready again, doing what config sync missed while it was away",
              "undeclared_types", missed.undeclared, "unread_types", missed.unread,
              "unrecovered_types", missed.unrecovered, "unrecorded_types", missed.unrecorded);
  manager.RetryMissed(stop);
}

}  // namespace belmoric::configbridge
