#pragma once

#include <memory>

#include "internal/base/signal.h"

namespace belmoric::shared {

// The two close-once signals by which a delete or an archive request reaches the agent's main
// task. The main task creates them and registers them before any module starts; the agent-control
// module closes each at most once. Nothing is ever sent on them: the close is the message.
using StopChannel = std::shared_ptr<base::Signal>;

void SetDeleteChan(StopChannel channel);
void SetArchiveChan(StopChannel channel);

// The registered signal; null before registration.
StopChannel DeleteChan();
StopChannel ArchiveChan();

}  // namespace belmoric::shared
