/*
 * Turns one script line into a Step and reads integer arguments out of it.
 */
#include "tests/testplugin/step.h"

#include <charconv>
#include <sstream>

namespace belmoric::testplugin {

Step ParseLine(const std::string& line) {
  Step step;
  std::istringstream tokens(line);
  tokens >> step.verb;
  // Only whitespace can precede the verb, so find lands on it: the line " send a=1  b " gives the
  // rest "a=1  b", inner spaces kept.
  if (const auto start = line.find_first_not_of(" \t", line.find(step.verb) + step.verb.size());
      !step.verb.empty() && start != std::string::npos) {
    step.rest = line.substr(start, line.find_last_not_of(" \t") + 1 - start);
  }
  for (std::string token; tokens >> token;) {
    if (auto eq = token.find('='); eq != std::string::npos) {
      // Splits at the first "=", so "a=b=c" stores "b=c" under "a"; a repeated key keeps its last
      // value.
      step.args[token.substr(0, eq)] = token.substr(eq + 1);
    } else {
      step.words.push_back(token);
    }
  }
  return step;
}

base::Result<long long> Number(const Step& step, const std::string& key, long long fallback) {
  auto text = step.Get(key);
  if (text.empty()) return fallback;
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number in range, so "12x" and an overflow both fail.
  if (error != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("{}: {}={} is not a number", step.verb, key, text));
  }
  return value;
}

}  // namespace belmoric::testplugin
