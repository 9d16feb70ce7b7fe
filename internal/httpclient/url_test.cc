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

TEST(RedactUrl, HidesPasswordsTokensAndQueryValuesOnly) {
  struct Case {
    std::string url;
    std::string shown;
  };
  for (const Case& c : {
           Case{"https://repo.example/plugins/index.yaml",
                "https://repo.example/plugins/index.yaml"},
           Case{"https://ops:S3cretPw@repo.example:8443/index.yaml",
                "https://ops:xxxxx@repo.example:8443/index.yaml"},
           Case{"https://repo.example/index.yaml?token=tok123&expires=9&flag#part",
                "https://repo.example/index.yaml?token=xxxxx&expires=xxxxx&xxxxx#part"},
           Case{"http://ops:S3cretPw@127.0.0.1:80/index.yaml?token=tok123",
                "http://ops:xxxxx@127.0.0.1:80/index.yaml?token=xxxxx"},
           // A user name alone is often the token.
           Case{"https://ghp_tok123@repo.example/index.yaml",
                "https://xxxxx@repo.example/index.yaml"},
           Case{"https://:S3cretPw@repo.example", "https://:xxxxx@repo.example"},
           // The last "@" of the authority ends the user information; one in the path is no part
           // of it.
           Case{"https://ops:pa@ss@repo.example/a@b", "https://ops:xxxxx@repo.example/a@b"},
           Case{"https://repo.example/a@b?=x&&t=", "https://repo.example/a@b?=xxxxx&&t=xxxxx"},
           Case{"https://[::1]:8443/index.yaml?k=v", "https://[::1]:8443/index.yaml?k=xxxxx"},
           // Text that is no URL, as a mistyped setting holds it.
           Case{"ops:S3cretPw@repo.example/index.yaml", "ops:xxxxx@repo.example/index.yaml"},
           Case{"not a url", "not a url"},
           Case{"", ""},
       }) {
    EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
  }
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
