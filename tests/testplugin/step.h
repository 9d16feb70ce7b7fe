#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace belmoric::testplugin {

// One parsed line of a script: the verb, its key=value arguments, its bare words, and the text
// after the verb as it was written.
struct Step {
  std::string verb;
  std::map<std::string, std::string> args;
  std::vector<std::string> words;
  std::string rest;

  std::string Get(const std::string& key, const std::string& fallback = {}) const {
    auto found = args.find(key);
    return found == args.end() ? fallback : found->second;
  }
  bool Has(const std::string& word) const {
    return std::find(words.begin(), words.end(), word) != words.end();
  }
};

Step ParseLine(const std::string& line);

// The key of a step's outcome under which it hands the runner a JSON record for stderr. The
// runner takes it out and writes it only once the outcome is in the transcript, so that whoever
// waits for the record finds the outcome there.
inline constexpr const char* kAnnouncementKey = "announcement";

// The integer argument `key`, or `fallback` when it is absent.
base::Result<long long> Number(const Step& step, const std::string& key, long long fallback);

}  // namespace belmoric::testplugin
