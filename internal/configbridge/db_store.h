#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/message_bus.h"
#include "plugin-sdk/sdk/config_store.h"

namespace belmoric::configbridge {

// How long one store request waits for the "database" plugin.
inline constexpr std::chrono::seconds kStoreRequestTimeout{5};

// A configuration store whose every operation is one request on the "database" plugin's
// configuration exchange under `source`, without metadata and without a retry.
std::shared_ptr<sdk::ConfigStore> NewDBStore(std::shared_ptr<core::MessageBus> bus,
                                             std::string source);

}  // namespace belmoric::configbridge
