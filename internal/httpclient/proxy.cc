#include "internal/httpclient/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/httpclient/url.h"

namespace belmoric::httpclient {
namespace {

struct IpAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

std::optional<IpAddress> ParseIp(std::string_view text) {
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    // An IPv4-mapped address is the IPv4 address it carries.
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto ip = ParseIp(host);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->bytes.data(), kLoopback6, 16) == 0;
}

bool InBlock(const IpAddress& ip, std::string_view block) {
  const size_t slash = block.find('/');
  auto base = ParseIp(block.substr(0, slash));
  if (!base || base->family != ip.family) return false;
  const std::string bits_text(block.substr(slash + 1));
  char* end = nullptr;
  const long bits = std::strtol(bits_text.c_str(), &end, 10);
  if (bits_text.empty() || *end != '\0' || bits < 0 || bits > long(ip.size() * 8)) return false;
  for (long i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((ip.bytes[i / 8] & mask) != (base->bytes[i / 8] & mask)) return false;
  }
  return true;
}

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

// Splits "host:port", "[v6]:port", "v6" or "host" into host and port ("" when none).
std::pair<std::string, std::string> SplitHostPort(const std::string& entry) {
  if (!entry.empty() && entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string::npos) return {entry, ""};
    std::string port = close + 1 < entry.size() && entry[close + 1] == ':' ? entry.substr(close + 2)
                                                                           : std::string();
    return {entry.substr(1, close - 1), port};
  }
  const size_t colon = entry.rfind(':');
  if (colon == std::string::npos || entry.find(':') != colon) return {entry, ""};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

bool Excluded(const std::string& no_proxy, const UrlParts& target) {
  const auto target_ip = ParseIp(target.host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    const std::string entry =
        AsciiLower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (target_ip && InBlock(*target_ip, entry)) return true;
      continue;
    }
    auto [host, port] = SplitHostPort(entry);
    if (!port.empty() && port != target.port) continue;
    if (auto ip = ParseIp(host)) {
      if (target_ip && ip->family == target_ip->family &&
          std::memcmp(ip->bytes.data(), target_ip->bytes.data(), ip->size()) == 0) {
        return true;
      }
      continue;
    }
    if (host.starts_with("*.")) host.erase(0, 1);
    if (host.starts_with(".")) {
      if (target.host.ends_with(host)) return true;
    } else if (target.host == host || target.host.ends_with("." + host)) {
      return true;
    }
  }
  return false;
}

std::string FirstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  if (auto value = env(upper); value && !value->empty()) return *value;
  return env(lower).value_or("");
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string ResolveProxy(std::string_view url, const EnvLookup& env) {
  const auto target = ParseUrl(url);
  if (!target) return "";
  std::string proxy;
  if (target->scheme == "https") {
    proxy = FirstSet(env, "HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    proxy = FirstSet(env, "HTTP_PROXY", "http_proxy");
  }
  proxy = Trim(proxy);
  if (proxy.empty() || IsLoopback(target->host)) return "";
  if (Excluded(FirstSet(env, "NO_PROXY", "no_proxy"), *target)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace belmoric::httpclient
