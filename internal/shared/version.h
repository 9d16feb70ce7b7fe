#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::shared {

// A parsed version text: dot-separated signed decimal integers, at least one.
struct Version {
  std::vector<int64_t> segments;

  // -1 when this version is older than `other`, +1 when newer, 0 when equal. Common segments
  // decide first; then the shorter list is the older version (1.2 before 1.2.0).
  int Compare(const Version& other) const;
};

// Fails with "version string cannot be empty" or
// "invalid version segment '<piece>' in version '<text>'".
base::Result<Version> NewVersion(std::string_view text);

// Compares two version texts; when either does not parse, compares them as byte strings.
int CompareVersions(std::string_view a, std::string_view b);

// A version name: two or more non-empty segments of ASCII digits only ("1.0", "2.10.3").
bool isParseableVersion(std::string_view name);

// A strict weak order of version names, newest first, for sorting. Segments compare as integers
// of any length, so the order stays consistent even where a segment exceeds 64 bits (where
// CompareVersions falls back to byte order and would make a sort's comparator inconsistent);
// names of equal versions ("1.02", "1.2") are ordered by their bytes so sorting is deterministic.
bool NewerVersionName(std::string_view a, std::string_view b);

}  // namespace belmoric::shared
