#pragma once

#include <string_view>

#include "internal/core/exchanges.h"

namespace belmoric::configutil {

// The request/reply exchange of the configuration service and the keys of its protocol.
inline constexpr std::string_view kConfigExchange = core::kConfigServiceExchange;
inline constexpr std::string_view kMethodGet = "get";
inline constexpr std::string_view kMethodSet = "set";
inline constexpr std::string_view kMethodDelete = "delete";
inline constexpr std::string_view kConfigKeyMetadata = "X-Config-Key";
inline constexpr std::string_view kContentTypeMetadata = "content-type";
inline constexpr std::string_view kYAMLContentType = "application/yaml";

}  // namespace belmoric::configutil
