#pragma once

#include <expected>
#include <utility>

#include "internal/base/error.h"

namespace belmoric::base {

// A value or the error that prevented it; Result<> is success or an error.
//
// A result left unread does not compile: an error dropped that way is lost without a trace.
// Where the outcome truly does not matter, say so with `(void)`.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // What the monadic operations of std::expected give back.
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The failed form of any Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace belmoric::base
