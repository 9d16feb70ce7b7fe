#pragma once

#include "internal/logging/handler.h"

namespace belmoric::logging {

// The level below which the process's default chain drops every record without any effect,
// whatever its attributes: what lets a component logger refuse such a record with one atomic
// read instead of building it. It is the lowest level of the chain's component filter (global
// and every component entry) when an interceptor above it acts on nothing the filter drops, and
// the lowest level there is otherwise.
Level DropFloor();

// Recomputes the floor from the current default chain: called after every change that can move
// it (a new default logger, a filter level, a forwarding shutdown or resume).
void RefreshDropFloor();

}  // namespace belmoric::logging
