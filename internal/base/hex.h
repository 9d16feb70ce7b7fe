#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmoric::base {

// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view bytes);

// The bytes of an even number of hexadecimal digits of either case; none for anything else.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace belmoric::base
