#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "internal/cron/zone.h"

namespace belmoric::cron::testing {

// The content of the system's zone file of `name`; empty when it cannot be read.
inline std::string SystemZoneFile(const std::string& name) {
  std::ifstream file(std::string(kZoneInfoDir) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace belmoric::cron::testing
