#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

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
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

}  // namespace belmoric::base::testing
