#include "internal/httpclient/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace belmoric::httpclient {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

// The URL handle of an absolute URL of any scheme; none when curl's parser refuses it.
UrlHandle Parse(std::string_view url) {
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

std::optional<std::string> Part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  CurlText value;
  if (curl_url_get(url, part, &value.text, flags) != CURLUE_OK || !value.text) return std::nullopt;
  return std::string(value.text);
}

constexpr std::string_view kRedacted = "xxxxx";

// "a=1&b&c=" as "a=xxxxx&xxxxx&c=xxxxx": the names of the parameters stay, to say which one it
// was.
void AppendRedactedQuery(std::string& out, std::string_view query) {
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view item = query.substr(start, end - start);
    if (const std::size_t eq = item.find('='); eq != std::string_view::npos) {
      out.append(item.substr(0, eq + 1));
      out.append(kRedacted);
    } else if (!item.empty()) {
      out.append(kRedacted);
    }
    if (end == query.size()) return;
    out += '&';
    start = end + 1;
  }
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  // The authority follows "//" (or starts the text that has none) and ends at the path, the query
  // or the fragment; its user information ends at its last "@".
  const std::size_t slashes = url.find("//");
  const std::size_t authority = slashes == std::string_view::npos ? 0 : slashes + 2;
  const std::size_t authority_end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(authority, authority_end - authority).rfind('@');
  std::string out;
  out.reserve(url.size());
  std::size_t copied = 0;
  if (at != std::string_view::npos) {
    const std::string_view user_info = url.substr(authority, at);
    const std::size_t colon = user_info.find(':');
    out.append(url.substr(0, authority));
    if (colon != std::string_view::npos) out.append(user_info.substr(0, colon + 1));
    out.append(kRedacted);
    copied = authority + at;
  }
  const std::size_t query = url.find('?', authority_end);
  if (query == std::string_view::npos) {
    out.append(url.substr(copied));
    return out;
  }
  const std::size_t query_end = std::min(url.find('#', query), url.size());
  out.append(url.substr(copied, query + 1 - copied));
  AppendRedactedQuery(out, url.substr(query + 1, query_end - query - 1));
  out.append(url.substr(query_end));
  return out;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::optional<UrlParts> ParseUrl(std::string_view url) {
  UrlHandle handle = Parse(url);
  if (!handle) return std::nullopt;
  auto scheme = Part(handle.get(), CURLUPART_SCHEME);
  auto host = Part(handle.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  UrlParts parts{.scheme = AsciiLower(*scheme), .host = AsciiLower(*host), .port = {}, .path = {}};
  if (parts.host.size() > 1 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  parts.port = Part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  parts.path = Part(handle.get(), CURLUPART_PATH).value_or("/");
  return parts;
}

std::optional<std::string> ReplaceUrlPath(std::string_view url, std::string_view path) {
  UrlHandle handle = Parse(url);
  if (!handle) return std::nullopt;
  const std::string text(path);
  if (curl_url_set(handle.get(), CURLUPART_PATH, text.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return Part(handle.get(), CURLUPART_URL);
}

std::optional<std::string> AppendToUrlPath(std::string_view url, std::string_view suffix) {
  UrlHandle handle = Parse(url);
  if (!handle) return std::nullopt;
  // Nothing follows the path: the text as written, with the suffix.
  if (url.find_first_of("?#") == std::string_view::npos)
    return std::string(url) + std::string(suffix);
  // The path as written (still percent-encoded), so that it goes back unchanged.
  const std::string path = Part(handle.get(), CURLUPART_PATH).value_or("/") + std::string(suffix);
  if (curl_url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return Part(handle.get(), CURLUPART_URL);
}

}  // namespace belmoric::httpclient
