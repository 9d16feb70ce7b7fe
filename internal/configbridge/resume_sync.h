#pragma once

#include "internal/base/signal.h"
#include "internal/logging/logger.h"
#include "plugin-sdk/sdk/configsync/manager.h"

namespace belmoric::configbridge {

// A ready event of the "database" plugin for a host whose engine runs already: the store may have
// been away since the engine started, so whatever the engine missed meanwhile (declarations,
// unread rows, dropped pushes it could not recover, applied documents it could not record) is
// done now, on the caller's task; `stop` cuts it short. Every host of an engine answers a
// returning store this way.
void CatchUpOnDatabaseReady(configsync::Manager& manager, const logging::Logger& logger,
                            const base::Signal* stop);

}  // namespace belmoric::configbridge
