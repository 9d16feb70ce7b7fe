/*
 * A wall-clock check that catches resumes which the normal event path missed. Run ticks at a fixed
 * interval, and each tick compares the wall clock with the previous tick: a jump of at least
 * resume_threshold is taken as a suspend. Such a tick then passes two filters, a resume noted
 * recently and plugins still running, before triggerSafeResume hands over to the controller's
 * HandleResume. lastResumeCheck_ is shared with callers of UpdateLastResumeCheck and guarded by
 * lastResumeMu_, while lastTickWall_ is used here without a lock by the tick alone.
 */
#include <chrono>

#include "internal/base/gojson.h"
#include "internal/base/rfc3339.h"
#include "internal/module/ticker.h"
#include "internal/modules/power_events_controller/power_events_controller.h"
#include "internal/modules/power_events_controller/power_settings.h"

namespace belmoric::power_events_controller {

// Both marks start at the same instant, so the first tick measures from construction.
// lastTickWall_ copies lastResumeCheck_, which therefore has to be declared first in the class.
TimeBasedResumeDetector::TimeBasedResumeDetector(PowerEventsController& controller)
    : controller_(controller),
      lastResumeCheck_(controller.options_.wall_clock->Now()),
      lastTickWall_(lastResumeCheck_) {}

void TimeBasedResumeDetector::Run() {
  const PowerEventsOptions& options = controller_.options_;
  const auto interval =
      resumeCheckInterval(controller_.logger_, options.check_interval, options.resume_threshold);
  controller_.logger_.Debug("resume backup detector started", "check_interval", interval,
                            "resume_threshold", options.resume_threshold);
  module::TickUntilStopped(interval, {&controller_.stopChan_, &controller_.ctx_.Done()},
                           [this] { checkForMissedResume(); });
}

void TimeBasedResumeDetector::checkForMissedResume() {
  const PowerEventsOptions& options = controller_.options_;
  const logging::Logger& logger = controller_.logger_;
  const auto now = options.wall_clock->Now();
  const auto gap = now - lastTickWall_;
  // Moved before any return, so that one suspend is measured by one tick only. With a threshold of
  // 30 s and ticks 10 s apart, a sleep of 5 minutes gives one gap of about 310 s and the next tick
  // is back at 10 s.
  lastTickWall_ = now;
  if (gap < options.resume_threshold) return;

  std::chrono::system_clock::duration sinceLastResume;
  {
    // Held for the read alone, so that UpdateLastResumeCheck does not wait while the status
    // requests below run.
    base::MutexLock lock(lastResumeMu_);
    sinceLastResume = now - lastResumeCheck_;
  }
  // After the wall clock stepped back the distance is negative: that hides nothing recent.
  if (sinceLastResume >= std::chrono::nanoseconds::zero() &&
      sinceLastResume < options.resume_threshold) {
    // For example, with a 30 s threshold, a resume noted 4 s before this tick ends the check here,
    // without asking for the plugin status.
    logger.Debug("suspend gap observed, resume already handled by etw", "wall_gap",
                 std::chrono::nanoseconds(gap), "since_last_resume",
                 std::chrono::nanoseconds(sinceLastResume));
    return;
  }
  if (!arePluginsStopped()) {
    logger.Debug("suspend gap observed, plugins running, no action", "wall_gap",
                 std::chrono::nanoseconds(gap));
    return;
  }
  logger.Debug("suspend gap observed, plugins stopped, invoking backup recovery", "wall_gap",
               std::chrono::nanoseconds(gap));
  triggerSafeResume();
  base::MutexLock lock(lastResumeMu_);
  // The mark takes the time at which this tick began, and it moves whatever triggerSafeResume did,
  // since that reports no result.
  lastResumeCheck_ = now;
}

void TimeBasedResumeDetector::UpdateLastResumeCheck() {
  const auto now = controller_.options_.wall_clock->Now();
  base::MutexLock lock(lastResumeMu_);
  lastResumeCheck_ = now;
}

// A failed request, an unreadable reply and a missing flag all return false, the same as
// "running", so an unknown status never starts a recovery.
bool TimeBasedResumeDetector::arePluginsStopped() {
  const logging::Logger& logger = controller_.logger_;
  const core::RpcReply reply =
      controller_.controlRequest("are_plugins_stopped", "power_events_controller", {}, "",
                                 controller_.options_.status_timeout);
  if (!reply.ok()) {
    logger.Error("failed to check plugin status", "error", reply.error);
    return false;
  }
  auto status = base::gojson::Decode(reply.payload);
  // get<bool>() below throws on a value of another type, so the shape is checked first and a bad
  // one leaves by the same exit as a parse error.
  if (status && !(status->is_object() && status->contains("all_stopped") &&
                  (*status)["all_stopped"].is_boolean())) {
    status = base::Fail(base::Error("plugin status has no all_stopped flag"));
  }
  if (!status) {
    logger.Error("failed to parse plugin status response", "error", status.error());
    return false;
  }
  const bool allStopped = (*status)["all_stopped"].get<bool>();
  logger.Debug("plugin status check", "all_stopped", allStopped, "running_plugins",
               base::gojson::Encode(status->value("running_plugins", nlohmann::json::array()))
                   .value_or("[]"),
               "stopped_plugins",
               base::gojson::Encode(status->value("stopped_plugins", nlohmann::json::array()))
                   .value_or("[]"));
  return allStopped;
}

void TimeBasedResumeDetector::triggerSafeResume() {
  const logging::Logger& logger = controller_.logger_;
  // Asked a second time because the plugins may have been started since checkForMissedResume
  // looked.
  if (!arePluginsStopped()) {
    logger.Debug("backup recovery aborted, plugins already running");
    return;
  }
  logger.Info("recovering plugins after missed resume event");
  {
    // Both flags change under one lock and before HandleResume runs. The scope ends first, so that
    // HandleResume is not entered with mu_ held.
    base::MutexLock lock(controller_.mu_);
    controller_.transitionActive_ = true;
    controller_.restartRequired_ = true;
  }
  auto resumed = controller_.HandleResume();
  // A failure while the controller is stopping is not reported and gets no fallback.
  if (resumed || controller_.stopping()) return;
  logger.Error("backup resume recovery failed", "error", resumed.error());
  const core::Metadata metadata = {
      {"reason", "missed_resume_recovery"},
      {"trigger", "time_based_detection"},
      {"timestamp", base::FormatRFC3339(controller_.options_.wall_clock->Now())},
  };
  // The last resort after HandleResume failed: an autostart message is published instead, and a
  // failure of that is only logged.
  if (auto published =
          controller_.publishAutostart("time_based_detector", metadata, "missed_resume_recovery");
      !published) {
    logger.Error("backup resume fallback publish failed", "error", published.error());
  }
}

}  // namespace belmoric::power_events_controller
