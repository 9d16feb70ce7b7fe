#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "internal/base/result.h"

namespace belmoric::bench {

// A set-up step that fails leaves nothing worth measuring.
template <class T>
T Must(base::Result<T> result, const char* what) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", what, result.error().Message().c_str());
    std::abort();
  }
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace belmoric::bench
