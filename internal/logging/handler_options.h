#pragma once

#include <optional>

#include "internal/logging/handler.h"

namespace belmoric::logging {

// Options of an output handler.
struct HandlerOptions {
  // The lowest level written; INFO when absent.
  std::optional<Level> level;
  // Write where each logging call was made (JSON records only; text lines never show it).
  bool add_source = false;

  Level MinLevel() const { return level.value_or(kLevelInfo); }
};

}  // namespace belmoric::logging
