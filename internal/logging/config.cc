/*
 * Builds the fallback logging settings by setting only what differs from Config's own member
 * defaults.
 */
#include "internal/logging/config.h"

namespace belmoric::logging {

Config DefaultConfig() {
  Config config;
  config.Level = "info";
  config.Format = "text";
  config.Outputs.push_back(OutputConfig{"stderr", {}});
  return config;
}

}  // namespace belmoric::logging
