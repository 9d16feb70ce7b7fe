#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace belmoric::httpclient {

// The parts of an absolute URL that decide how it is fetched, lower-cased where case does not
// matter. `port` is the explicit port, or the scheme's default.
struct UrlParts {
  std::string scheme;
  std::string host;  // without brackets for IPv6 literals
  std::string port;
  std::string path;
};

// `text` with A-Z turned to a-z: the case rule of schemes and host names.
std::string AsciiLower(std::string text);

// None when `url` is no absolute URL with a host.
std::optional<UrlParts> ParseUrl(std::string_view url);

// `url` with its path replaced (query and fragment dropped); none when it does not parse.
std::optional<std::string> ReplaceUrlPath(std::string_view url, std::string_view path);

// `url` as a record or an error may show it: the password of its user information, and each value
// of its query (a signed link's token), as "xxxxx"; a user name given without a password, which is
// then often a token itself, too. The rest is left as written, and text that is no URL is read the
// same way, so that a mistyped setting does not show its secret either.
std::string RedactUrl(std::string_view url);

// `url` with `suffix` added to the end of its path, its query and fragment kept after it; none when
// it does not parse.
std::optional<std::string> AppendToUrlPath(std::string_view url, std::string_view suffix);

}  // namespace belmoric::httpclient
