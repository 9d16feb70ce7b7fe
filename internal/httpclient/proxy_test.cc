#include "internal/httpclient/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace belmoric::httpclient {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup EnvFrom(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ResolveProxy, FollowsTheEnvironmentConvention) {
  struct Case {
    std::string name;
    Env env;
    std::string url;
    std::string want;
  };
  const Env both = {{"HTTPS_PROXY", "http://sp:3128"}, {"HTTP_PROXY", "http://p:3128"}};
  auto with = [](Env env, std::string key, std::string value) {
    env[key] = value;
    return env;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "https://repo.example/x", ""},
      {"https uses HTTPS_PROXY", both, "https://repo.example/x", "http://sp:3128"},
      {"http uses HTTP_PROXY", both, "http://repo.example/x", "http://p:3128"},
      {"http ignores HTTPS_PROXY", {{"HTTPS_PROXY", "http://sp:1"}}, "http://repo.example/", ""},
      {"lower-case name",
       {{"https_proxy", "http://low:1"}},
       "https://repo.example/",
       "http://low:1"},
      {"upper-case wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://repo.example/",
       "http://up:1"},
      {"empty upper-case falls to lower",
       {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}},
       "https://repo.example/",
       "http://low:1"},
      {"no scheme means http",
       {{"HTTPS_PROXY", "sp:3128"}},
       "https://repo.example/",
       "http://sp:3128"},
      {"https proxy kept",
       {{"HTTPS_PROXY", "https://sp:443"}},
       "https://r.example/",
       "https://sp:443"},
      {"localhost direct", both, "https://localhost:8443/x", ""},
      {"loopback v4 direct", both, "https://127.0.0.1:8443/x", ""},
      {"loopback v4 block direct", both, "https://127.1.2.3/x", ""},
      {"loopback v6 direct", both, "https://[::1]:8443/x", ""},
      {"NO_PROXY star", with(both, "NO_PROXY", "*"), "https://repo.example/", ""},
      {"NO_PROXY domain itself", with(both, "NO_PROXY", "example.com"), "https://example.com/", ""},
      {"NO_PROXY domain's subdomain", with(both, "NO_PROXY", "example.com"),
       "https://repo.example.com/", ""},
      {"NO_PROXY not a suffix of a longer label", with(both, "NO_PROXY", "example.com"),
       "https://badexample.com/", "http://sp:3128"},
      {"NO_PROXY leading dot spares the domain itself", with(both, "NO_PROXY", ".example.com"),
       "https://example.com/", "http://sp:3128"},
      {"NO_PROXY leading dot matches subdomains", with(both, "NO_PROXY", ".example.com"),
       "https://a.example.com/", ""},
      {"NO_PROXY star-dot", with(both, "NO_PROXY", "*.example.com"), "https://a.example.com/", ""},
      {"NO_PROXY list, spaces and case", with(both, "NO_PROXY", "other.org, Example.COM ,"),
       "https://repo.example.com/", ""},
      {"NO_PROXY port must match", with(both, "NO_PROXY", "example.com:8443"),
       "https://example.com/", "http://sp:3128"},
      {"NO_PROXY port matches", with(both, "NO_PROXY", "example.com:8443"),
       "https://example.com:8443/", ""},
      {"NO_PROXY ip", with(both, "NO_PROXY", "10.1.2.3"), "https://10.1.2.3/", ""},
      {"NO_PROXY other ip", with(both, "NO_PROXY", "10.1.2.3"), "https://10.1.2.4/",
       "http://sp:3128"},
      {"NO_PROXY cidr", with(both, "NO_PROXY", "10.0.0.0/8"), "https://10.200.0.1/", ""},
      {"NO_PROXY cidr outside", with(both, "NO_PROXY", "10.0.0.0/8"), "https://11.0.0.1/",
       "http://sp:3128"},
      {"NO_PROXY cidr v6", with(both, "NO_PROXY", "fd00::/8"), "https://[fd12::1]/", ""},
      {"lower-case no_proxy", with(both, "no_proxy", "example.com"), "https://example.com/", ""},
      {"unparsable url direct", both, "::", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveProxy(c.url, EnvFrom(c.env)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace belmoric::httpclient
