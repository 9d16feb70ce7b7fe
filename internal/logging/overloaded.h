#pragma once

namespace belmoric::logging {

// One visitor from several lambdas, for std::visit over a Value's storage.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace belmoric::logging
