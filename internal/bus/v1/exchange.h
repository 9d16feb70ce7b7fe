#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::bus::v1 {

// How an exchange is used; fixed by the operation that creates it.
using ExchangePattern = std::string_view;
inline constexpr ExchangePattern kPatternPubSub = "pubsub";
inline constexpr ExchangePattern kPatternReqRep = "reqrep";
inline constexpr ExchangePattern kPatternPair = "pair";

inline constexpr std::string_view kAddressScheme = "inproc://";

// "<NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>": namespace and suffix parts of ASCII letters,
// digits, "_" and "-"; the version part "v" and decimal digits.
base::Result<> validateExchangeName(std::string_view name);

// Letters, digits, ".", "_" and "-"; at least one.
base::Result<> validateTopic(std::string_view topic);

// The topic characters and "/"; at least one.
base::Result<> validateMethod(std::string_view method);

// Refusal of an operation on an exchange whose pattern is another.
base::Error PatternAlreadyDetermined(ExchangePattern required, std::string_view exchange,
                                     std::string_view existing);
base::Error PatternConcurrentlyDetermined(ExchangePattern required, std::string_view exchange,
                                          std::string_view existing);

}  // namespace belmoric::bus::v1
