#pragma once

#include "internal/logging/handler.h"

namespace belmoric::logging {

// The level below which the process's default chain drops every record without any effect,
// whatever its attributes: what lets a component logger refuse such a record with one atomic
// read instead of building it. It is the lowest level of the chain's component filter (global
// and every component entry) when an interceptor above it acts on nothing the filter drops, and
// the lowest level there is otherwise.
Level DropFloor();

// Whether `chain` drops `record` without any effect: its level filter drops it (by the level of
// the record's own component) or no output takes its level, and nothing above the filter keeps or
// forwards it. What is not a chain of the configured shape is taken to act on every record.
bool ChainDropsRecord(const Handler& chain, const Record& record);

// Recomputes the floor from the current default chain: called after every change that can move
// it (a new default logger, a filter level, a forwarding shutdown or resume).
void RefreshDropFloor();

}  // namespace belmoric::logging
