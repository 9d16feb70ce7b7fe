#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/key_store.h"

namespace belmoric::config {

// The name of the override file, beside the main file.
inline constexpr std::string_view kOverrideFileName = "belmoric-settings.conf";

// The override file of the main file at `main_path`.
std::string OverrideFilePath(std::string_view main_path);

// A TOML document as a section: tables as sections, arrays (of tables too) as lists. `source`
// names the document in parse errors.
base::Result<Value> ParseTOML(std::string_view text, std::string_view source);

// Reads the override file into the override layer of `store`.
base::Result<> loadTOMLConfig(const std::string& path, KeyStore& store);

// As loadTOMLConfig; a file that does not exist gives the not-exist error unchanged.
base::Result<> loadOverrideConfigFile(const std::string& path, KeyStore& store);

// The TOML text of a value given as text: booleans and decimal numbers as they are, anything
// else as a basic string.
std::string formatTOMLValue(std::string_view value);

// The lines of the override file with `key` of table `section` set to `value`, joined by line
// feeds: an existing key line is rewritten in place, a new key goes directly under the table's
// header, a new table is appended after one empty line.
std::string EditOverrideLines(const std::vector<std::string_view>& lines, std::string_view section,
                              std::string_view key, std::string_view value);

}  // namespace belmoric::config
