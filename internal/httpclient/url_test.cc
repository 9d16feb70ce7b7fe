#include "internal/httpclient/url.h"

#include <gtest/gtest.h>

namespace belmoric::httpclient {
namespace {

TEST(ParseUrl, TakesSchemeHostPortAndPath) {
  struct Case {
    std::string url, scheme, host, port, path;
  };
  for (const Case& c : {
           Case{"https://Repo.Example:8443/a/b.yaml?x=1", "https", "repo.example", "8443",
                "/a/b.yaml"},
           Case{"https://repo.example/p", "https", "repo.example", "443", "/p"},
           Case{"http://10.0.0.1", "http", "10.0.0.1", "80", "/"},
           Case{"https://[::1]:9/x", "https", "::1", "9", "/x"},
       }) {
    auto parts = ParseUrl(c.url);
    ASSERT_TRUE(parts) << c.url;
    EXPECT_EQ(parts->scheme, c.scheme) << c.url;
    EXPECT_EQ(parts->host, c.host) << c.url;
    EXPECT_EQ(parts->port, c.port) << c.url;
    EXPECT_EQ(parts->path, c.path) << c.url;
  }
  for (const char* bad : {"", "not a url", "/relative/path", "https://"}) {
    EXPECT_FALSE(ParseUrl(bad)) << bad;
  }
}

TEST(ReplaceUrlPath, KeepsSchemeHostAndPortAndDropsTheQuery) {
  EXPECT_EQ(ReplaceUrlPath("https://h:8443/a/b/index.yaml?sig=1#f", "/a/b/"),
            "https://h:8443/a/b/");
  EXPECT_FALSE(ReplaceUrlPath("no url", "/x"));
}

TEST(AppendToUrlPath, AddsToThePathAndKeepsWhatFollowsIt) {
  struct Case {
    std::string url;
    std::optional<std::string> appended;
  };
  for (const Case& c : {
           Case{"https://h/a/index.yaml", "https://h/a/index.yaml.sig"},
           Case{"https://h:8443/a/index.yaml?token=t1&x=%2F#f",
                "https://h:8443/a/index.yaml.sig?token=t1&x=%2F#f"},
           Case{"https://h/a%20b/index.yaml?t", "https://h/a%20b/index.yaml.sig?t"},
           Case{"HTTPS://h:443/a/index.yaml", "HTTPS://h:443/a/index.yaml.sig"},
           Case{"https://h?t=1", "https://h/.sig?t=1"},
           Case{"not a url", std::nullopt},
       }) {
    EXPECT_EQ(AppendToUrlPath(c.url, ".sig"), c.appended) << c.url;
  }
}

}  // namespace
}  // namespace belmoric::httpclient
