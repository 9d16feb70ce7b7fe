#pragma once

#include <shared_mutex>

#include "internal/base/error.h"
#include "internal/config/key_store.h"

namespace belmoric::config {

// The one store of the process and the lock that guards it, its loaded flag included.
struct StoreState {
  std::shared_mutex mu;
  KeyStore store;
  bool loaded = false;
};

StoreState& State();

inline const base::Error& NotLoadedError() {
  static const base::Error err("config not loaded - call Load() first");
  return err;
}

}  // namespace belmoric::config
