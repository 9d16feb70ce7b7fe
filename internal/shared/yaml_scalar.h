#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/result.h"

namespace belmoric::shared {

// The value a YAML scalar stands for: null, a boolean, an integer (int64 where it fits, else
// uint64), a float or text.
using YamlScalar =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string>;

// What a plain (untagged, unquoted) scalar stands for, as the plugins' own YAML library reads it,
// so that a value means the same to the agent and to a plugin:
// - null: "", "~", "null", "Null", "NULL"; booleans: "true", "True", "TRUE" and the same of false;
// - an integer: an optional sign, then decimal digits, "0x", "0o" or "0b" and digits of that
//   base, or a leading "0" and octal digits ("010" is 8), underscores anywhere after the first
//   character left out ("1_000", "0x_1F");
// - otherwise a float: such text with a fraction or exponent ("08" and "1e3" are floats, "0x1p3"
//   is text), a text starting with "." that reads as a float (".5"), and ".inf", "+.inf", "-.inf",
//   ".nan" in the three cases of each;
// - text, for everything else, also a number out of the range of its type ("1e400").
YamlScalar ResolvePlainYamlScalar(std::string_view text);

// What a scalar with the tag that the parser reports stands for: "?" (none) reads as above; "!"
// (quoted), "!!str" and any tag besides those below give the text; "!!int", "!!float", "!!bool"
// and "!!null" take a scalar that reads as their kind, "!!float" also an int64, and fail on any
// other with "cannot decode !!float `08` as a !!int".
base::Result<YamlScalar> ResolveYamlScalar(std::string_view tag, std::string_view text);

}  // namespace belmoric::shared
