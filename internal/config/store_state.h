#pragma once

#include <cstddef>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/config/key_store.h"

namespace belmoric::config {

// The one store of the process and the lock that guards it, its loaded flag included. The writers
// of the settings files hold it exclusively from reading a file to replacing it, so that they
// edit one at a time and from the store as it stands.
struct StoreState {
  base::SharedMutex mu;
  KeyStore store BELMORIC_GUARDED_BY(mu);
  bool loaded BELMORIC_GUARDED_BY(mu) = false;
  // The main-file lines of the last load that set nothing (parseAndMapKeyValueFile).
  std::vector<std::size_t> main_lines_without_equals BELMORIC_GUARDED_BY(mu);
};

StoreState& State();

inline const base::Error& NotLoadedError() {
  static const base::Error err("config not loaded - call Load() first");
  return err;
}

}  // namespace belmoric::config
