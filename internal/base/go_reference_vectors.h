#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"

namespace belmoric::base::testing {

// The records of one reference vector file (one JSON object per line), found beside this
// package's sources wherever the test runs from.
inline std::vector<nlohmann::json> ReadGoReferenceVectors(std::string_view file) {
  std::vector<nlohmann::json> records;
  std::ifstream in(std::string(BELMORIC_BASE_TESTDATA "/go-reference/") + std::string(file));
  EXPECT_TRUE(in.is_open()) << file;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) records.push_back(nlohmann::json::parse(line));
  }
  EXPECT_FALSE(records.empty()) << file;
  return records;
}

// Base64 (standard alphabet, padded) as the vector files carry raw bytes.
inline std::string DecodeBase64(std::string_view text) {
  auto decoded = base::DecodeBase64(text);
  EXPECT_TRUE(decoded.has_value()) << text;
  return decoded.value_or(std::string());
}

}  // namespace belmoric::base::testing
