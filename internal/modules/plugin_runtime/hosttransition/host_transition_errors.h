/*
 * Gives the failures of a host transition shared identities, so that code choosing a receipt
 * outcome can recognise one through its wrapping, without reading the message text.
 */
#pragma once

#include "internal/base/error.h"

namespace belmoric::plugin_runtime {

// Error values of host transitions, compared with base::Is.
inline const base::Error ErrHostTransitionIdentityMismatch("host transition identity mismatch");
inline const base::Error ErrHostTransitionNotFound("host transition not found");
inline const base::Error ErrHostTransitionOperationTimedOut("host transition operation timed out");
inline const base::Error ErrHostTransitionPluginStopUnconfirmed(
    "host transition plugin stop outcome unconfirmed");

}  // namespace belmoric::plugin_runtime
