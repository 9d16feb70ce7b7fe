#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/key_store.h"

namespace belmoric::config {

// Keys of the main file that are stored under another name (exact, case-sensitive match).
const std::map<std::string, std::string, std::less<>>& getDefaulConfigKeyMap();

// Store keys that the main file writes under another name.
const std::map<std::string, std::string, std::less<>>& getStoreToFileKeyMap();

// The `key = value` pairs of a main file in line order, aliases applied, values as written. The
// numbers (from 1) of the lines that are neither blank, a comment nor a pair go to
// `without_equals` when it is given.
base::Result<std::vector<std::pair<std::string, std::string>>> parseAndMapKeyValueFile(
    const std::string& path, const std::map<std::string, std::string, std::less<>>& aliases,
    std::vector<std::size_t>* without_equals = nullptr);

// Reads the main file into the main-file layer of `store`.
base::Result<> loadINIConfig(const std::string& path, KeyStore& store,
                             std::vector<std::size_t>* without_equals = nullptr);

// As loadINIConfig; a file that does not exist gives the not-exist error unchanged.
base::Result<> loadMainConfigFile(const std::string& path, KeyStore& store,
                                  std::vector<std::size_t>* without_equals = nullptr);

// The key under which the main file holds a store key.
std::string fileKeyForStoreKey(std::string_view store_key);

// The text of a value in the main file.
std::string formatConfigValue(const std::optional<Value>& value);

// Refuses keys the main file cannot hold.
base::Result<> validateConfigKey(std::string_view key);

}  // namespace belmoric::config
