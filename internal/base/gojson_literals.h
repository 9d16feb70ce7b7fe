#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::base::gojson {

// Decode, except that every number is kept as its literal text in a binary value (JSON text holds
// no binary values, so nothing else reads as one), for a reader that converts each member by the
// rules of its own type as the Go decoder does: an int64 field keeps 9007199254740993 exact and
// refuses 1e3, which a double would round or let through.
Result<nlohmann::json> DecodeNumberLiterals(std::string_view document);

// The literal text of a number that DecodeNumberLiterals read; nothing for any other value.
std::optional<std::string_view> NumberLiteral(const nlohmann::json& value);

}  // namespace belmoric::base::gojson
