#pragma once

#include <expected>

#include "internal/base/error.h"

namespace belmoric::base {

// A value or the error that prevented it; Result<> is success or an error.
template <class T = void>
using Result = std::expected<T, Error>;

// The failed form of any Result: `return base::Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace belmoric::base
