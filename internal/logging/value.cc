#include "internal/logging/value.h"

namespace belmoric::logging {

Value Value::Resolve() const {
  Value current = *this;
  while (const Lazy* compute = current.As<Lazy>()) {
    if (!*compute) return Value();
    current = (*compute)();
  }
  return current;
}

}  // namespace belmoric::logging
