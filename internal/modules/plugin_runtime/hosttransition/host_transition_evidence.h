#pragma once

#include <optional>

#include "actions.pb.h"
#include "internal/base/error.h"

namespace belmoric::plugin_runtime {

// What the receipts say about a failure: a classification, a stable code and a fixed detail,
// never the text of the error behind it, which may carry paths, names or other local detail that
// must not leave the host.

// The outcome of one plugin's stop or start, with the evidence of a failed one.
template <class Outcome>
struct hostTransitionResult {
  Outcome outcome;
  std::optional<actions::v1::FailureEvidence> failure;
};
using preparationOutcome = hostTransitionResult<actions::v1::PluginPreparationOutcome>;
using restorationOutcome = hostTransitionResult<actions::v1::PluginRestorationOutcome>;

// The outcome of a stop: STOPPED without an error.
preparationOutcome preparationResult(const std::optional<base::Error>& err);
// A plugin to be stopped that was no longer there to stop.
preparationOutcome unconfirmedPreparationResult();
// The outcome of a start: STARTED without an error.
restorationOutcome restorationResult(const std::optional<base::Error>& err);

// The evidence of a stop or start that ran past its deadline (`timed_out`) or failed otherwise.
actions::v1::FailureEvidence transitionFailure(bool timed_out, const base::Error& err);

// The evidence of a receipt that ended PREPARATION_FAILED or RESTORATION_FAILED.
actions::v1::FailureEvidence preparationIncompleteFailure();
actions::v1::FailureEvidence restorationIncompleteFailure();

}  // namespace belmoric::plugin_runtime
