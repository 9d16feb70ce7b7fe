/*
 * Defines the error values that callers tell apart by identity. Each is an inline variable, so all
 * translation units that include the header share one object and a base::Is test in one can match
 * an error wrapped in another.
 */
#pragma once

#include "internal/base/error.h"

namespace belmoric::shared {

// Process-wide error identities; callers wrap them and test them with base::Is.
inline const base::Error ErrInvalidInput("invalid input provided");
inline const base::Error ErrOperationTimedOut("operation timed out");
inline const base::Error ErrPluginExecutableNotFound("plugin executable not found");
inline const base::Error ErrPluginFailedToStart("plugin failed to start or register");
inline const base::Error ErrConfigurationKeyNotFound("configuration key not found");
inline const base::Error ErrResourceAlreadyExists("resource already exists");
inline const base::Error ErrNotImplemented("not implemented");
inline const base::Error ErrInternal("internal error");

}  // namespace belmoric::shared
