/*
 * Checks which key texts decode and with what message the others fail, and that the built-in index
 * URL keeps its scheme and path.
 */
#include "internal/modules/plugin_manager/repo_settings.h"

#include <gtest/gtest.h>

namespace belmoric::plugin_manager {
namespace {

TEST(DecodeRepoPublicKey, TakesOnlyBase64OfThirtyTwoBytes) {
  auto key = decodeRepoPublicKey("klGvaqTWRVvMqXWYfFTChl93CONS5SPH5IXdT/hWhC4=\n");
  ASSERT_TRUE(key) << key.error().Message();
  // The ends of the array are enough to show the order: "kl" starts with 36<<2 | 37>>4 = 0x92, and
  // the final "hC4=" ends in 0x2e.
  EXPECT_EQ((*key)[0], 0x92);
  EXPECT_EQ((*key)[31], 0x2e);

  struct Case {
    std::string text, error;
  };
  // Length is judged after decoding: 48 characters without padding give 36 bytes, with two padding
  // signs 34. The 43-character text fails earlier, as its padding is missing.
  for (const Case& c : {
           Case{"", "no repository public key configured"},
           Case{"AAAA", "repository public key has 3 bytes, want 32"},
           Case{"klGvaqTWRVvMqXWYfFTChl93CONS5SPH5IXdT/hWhC4",
                "repository public key is not base64"},
           Case{"klGvaqTWRVvMqXWYfFTChl93CONS5SPH5IXdT/hWhC4AAAAA",
                "repository public key has 36 bytes, want 32"},
           Case{"klGvaqTWRVvMqXWYfFTChl93CONS5SPH5IXdT/hWhC4AAA==",
                "repository public key has 34 bytes, want 32"},
           Case{"!!!!klGvaqTWRVvMqXWYfFTChl93CONS5SPH5IXdT/hW",
                "repository public key is not base64"},
       }) {
    auto got = decodeRepoPublicKey(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST(RepoDefaults, TheDefaultIndexIsHttpsWithTheFixedPath) {
  EXPECT_TRUE(defaultManifestURL().starts_with("https://"));
  EXPECT_TRUE(defaultManifestURL().ends_with("/plugins/belmoric-repo-index.yaml"));
}

}  // namespace
}  // namespace belmoric::plugin_manager
