#include "internal/httpclient/url.h"

#include <curl/curl.h>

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

}  // namespace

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
