/*
 * Checks the spelling of exchange names, topics and request methods, and builds the errors for an
 * exchange used with a conflicting pattern. The character tests build on one another, each adding
 * to the set before it: name parts, then topics with dots, then methods with slashes. Validators
 * return an empty result on success and an error quoting the rejected text otherwise.
 */
#include "internal/bus/v1/exchange.h"

#include <algorithm>
#include <vector>

namespace belmoric::bus::v1 {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsNamePartChar(char c) {
  return IsAsciiAlnum(c) || c == '_' || c == '-';
}
bool IsTopicChar(char c) {
  return IsNamePartChar(c) || c == '.';
}
bool IsMethodChar(char c) {
  return IsTopicChar(c) || c == '/';
}

bool IsNamePart(std::string_view part) {
  return !part.empty() && std::all_of(part.begin(), part.end(), IsNamePartChar);
}

// Needs at least one digit after the v: "v1" passes, while "v" and "v1a" do not.
bool IsVersionPart(std::string_view part) {
  return part.size() >= 2 && part[0] == 'v' &&
         std::all_of(part.begin() + 1, part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

template <class CharTest>
bool AllOf(std::string_view text, CharTest test) {
  // The emptiness test is needed because all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

}  // namespace

// "core.v1.events" splits into three parts and passes; "v1.events" has no namespace and fails. The
// count is tested first, which keeps the later index and iterator arithmetic within the vector.
base::Result<> validateExchangeName(std::string_view name) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    std::size_t dot = name.find('.', start);
    // On the last part `dot` is npos, and substr cuts the oversized count to the end of the name.
    // Adjacent dots give an empty part, which IsNamePart rejects.
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The suffix is the last part and the version the one before it; every part before those is a
  // namespace, and there must be one at least.
  bool valid = parts.size() >= 3 && IsNamePart(parts.back()) &&
               IsVersionPart(parts[parts.size() - 2]) &&
               std::all_of(parts.begin(), parts.end() - 2, IsNamePart);
  if (valid) return {};
  return base::Fail(base::Errorf(
      "invalid exchange name format: '{}'. Must be <NAMESPACE>[.<NAMESPACE>...].v<N>.<SUFFIX>",
      name));
}

// Checks characters, not structure, so dots may stand anywhere. Newlines are refused, which keeps
// a valid topic from containing the frame separator.
base::Result<> validateTopic(std::string_view topic) {
  if (AllOf(topic, IsTopicChar)) return {};
  return base::Fail(base::Errorf(
      "invalid topic format: '{}'. Must contain only alphanumeric, dot, underscore, hyphen",
      topic));
}

base::Result<> validateMethod(std::string_view method) {
  if (AllOf(method, IsMethodChar)) return {};
  return base::Fail(
      base::Errorf("invalid method topic format for request '{}'. Must contain only "
                   "alphanumeric, dot, underscore, hyphen, or forward slash",
                   method));
}

base::Error PatternAlreadyDetermined(ExchangePattern required, std::string_view exchange,
                                     std::string_view existing) {
  return base::Errorf(
      "operation requires pattern '{}', but exchange '{}' is already determined as '{}'", required,
      exchange, existing);
}

base::Error PatternConcurrentlyDetermined(ExchangePattern required, std::string_view exchange,
                                          std::string_view existing) {
  return base::Errorf(
      "operation requires pattern '{}', but exchange '{}' was concurrently determined as '{}'",
      required, exchange, existing);
}

}  // namespace belmoric::bus::v1
