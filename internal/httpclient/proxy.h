#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace belmoric::httpclient {

// Reads one environment variable; none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The proxy for one request, from the environment in the usual convention: HTTPS_PROXY (or
// https_proxy) for https, HTTP_PROXY (or http_proxy) for http, each upper-case name first; none
// for a host that NO_PROXY (or no_proxy) lists ("*", a domain and its subdomains, ".domain" for
// subdomains only, an IP address or CIDR block, each with an optional port) and never for
// localhost or a loopback address. A proxy given without a scheme is an http proxy. "" means a
// direct connection.
std::string ResolveProxy(std::string_view url, const EnvLookup& env);

}  // namespace belmoric::httpclient
