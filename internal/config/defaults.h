#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/key_store.h"

namespace belmoric::config {

// The autostart plugins used when no setting names any, in start order.
std::vector<std::string> FallbackAutostartPlugins();

// The built-in settings as a nested tree, built afresh on every call.
Value getDefaults();
// The platform-independent part of the tree.
Value getCommonDefaults();
// Sets this platform's paths and outputs in the common tree.
Value getOSDefaults(Value tree);

// The tree's main configuration file path, or "belmoric.conf" when the tree names none.
std::string getDefaultConfigPath();

// Puts every leaf of `tree` into the defaults layer, below `prefix` ("" at the top). Lists are
// single leaves; an empty section contributes nothing.
void setStoreDefaults(KeyStore& store, std::string_view prefix, const Value& tree);

// A store with the defaults layer filled and the other layers empty.
KeyStore newKeyStore();

}  // namespace belmoric::config
