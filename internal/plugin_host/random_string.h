#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "internal/base/result.h"

namespace belmoric::plugin_host {

// Fills the buffer from a cryptographic random source; false when the source failed.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The operating system's cryptographic random source.
bool SystemRandomBytes(std::span<unsigned char> out);

// `length` characters of "a-zA-Z0-9", character i being byte i of the source modulo 62. A failing
// source is an error: a secret is never made up from anything predictable.
base::Result<std::string> generateRandomString(std::size_t length,
                                               const RandomSource& source = SystemRandomBytes);

}  // namespace belmoric::plugin_host
