/*
 * Turns the error of a plugin stop or start into an outcome, with evidence attached when there was
 * an error. preparationResult and restorationResult match the error and take the evidence of
 * timeouts and plain failures from transitionFailure. Nothing here keeps state, and each text is a
 * literal of this file, so the message of the error passed in does not reach the result.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_evidence.h"

#include <string_view>

#include "internal/modules/plugin_runtime/hosttransition/host_transition_errors.h"

namespace belmoric::plugin_runtime {
namespace {

namespace v1 = actions::v1;

// Copies both texts as given and filters nothing, so callers must pass fixed text, not an error's
// message.
v1::FailureEvidence evidence(v1::FailureClassification classification, std::string_view stable_code,
                             std::string_view detail) {
  v1::FailureEvidence failure;
  failure.set_classification(classification);
  failure.set_stable_code(std::string(stable_code));
  failure.set_redacted_detail(std::string(detail));
  return failure;
}

// The only detail texts an error is reduced to.
std::string_view redactTransitionError(const base::Error& err) {
  return base::Is(err, ErrHostTransitionOperationTimedOut)
             ? "plugin lifecycle operation exceeded its bounded deadline"
             : "plugin lifecycle operation failed";
}

}  // namespace

// The flag picks the classification and stable code, while the detail is chosen from the error
// itself. They agree only when timed_out equals the base::Is test for
// ErrHostTransitionOperationTimedOut, as in the calls below.
v1::FailureEvidence transitionFailure(bool timed_out, const base::Error& err) {
  return timed_out ? evidence(v1::FAILURE_CLASSIFICATION_TIMEOUT, "plugin_lifecycle_timed_out",
                              redactTransitionError(err))
                   : evidence(v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
                              "plugin_lifecycle_failed", redactTransitionError(err));
}

preparationOutcome unconfirmedPreparationResult() {
  return {v1::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT,
          evidence(v1::FAILURE_CLASSIFICATION_TIMEOUT, "plugin_stop_outcome_unconfirmed",
                   "plugin stop completion was not durably confirmed")};
}

preparationOutcome preparationResult(const std::optional<base::Error>& err) {
  if (!err) return {v1::PLUGIN_PREPARATION_OUTCOME_STOPPED, std::nullopt};
  // Ends in the same TIMED_OUT outcome as a stop past its deadline; the stable code and detail
  // tell the two apart.
  if (base::Is(*err, ErrHostTransitionPluginStopUnconfirmed)) {
    return unconfirmedPreparationResult();
  }
  if (base::Is(*err, ErrHostTransitionOperationTimedOut)) {
    return {v1::PLUGIN_PREPARATION_OUTCOME_TIMED_OUT, transitionFailure(true, *err)};
  }
  return {v1::PLUGIN_PREPARATION_OUTCOME_FAILED, transitionFailure(false, *err)};
}

// ErrHostTransitionPluginStopUnconfirmed has no branch here, so it would end as FAILED.
restorationOutcome restorationResult(const std::optional<base::Error>& err) {
  if (!err) return {v1::PLUGIN_RESTORATION_OUTCOME_STARTED, std::nullopt};
  if (base::Is(*err, ErrHostTransitionOperationTimedOut)) {
    return {v1::PLUGIN_RESTORATION_OUTCOME_TIMED_OUT, transitionFailure(true, *err)};
  }
  return {v1::PLUGIN_RESTORATION_OUTCOME_FAILED, transitionFailure(false, *err)};
}

v1::FailureEvidence preparationIncompleteFailure() {
  return evidence(v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
                  "plugin_preparation_incomplete",
                  "one or more workload plugins could not be stopped");
}

v1::FailureEvidence restorationIncompleteFailure() {
  return evidence(v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE,
                  "plugin_restoration_incomplete",
                  "one or more drained workload plugins could not be restored");
}

}  // namespace belmoric::plugin_runtime
