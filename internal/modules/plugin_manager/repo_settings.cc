#include "internal/modules/plugin_manager/repo_settings.h"

#include <openssl/evp.h>

#include <string>
#include <vector>

namespace belmoric::plugin_manager {

std::string_view defaultManifestURL() {
  return BELMORIC_REPO_INDEX_URL;
}
std::string_view repoIndexPublicKey() {
  return BELMORIC_REPO_PUBLIC_KEY;
}

base::Result<RepoPublicKey> decodeRepoPublicKey(std::string_view text) {
  std::string trimmed(text);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' '))
    trimmed.pop_back();
  if (trimmed.empty()) return base::Fail(base::Error("no repository public key configured"));
  // EVP_DecodeBlock neither checks the length nor reports padding: both are checked here.
  if (trimmed.size() % 4 != 0) {
    return base::Fail(base::Error("repository public key is not base64"));
  }
  std::vector<unsigned char> raw(trimmed.size() / 4 * 3);
  const int decoded =
      EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(trimmed.data()),
                      static_cast<int>(trimmed.size()));
  if (decoded < 0) return base::Fail(base::Error("repository public key is not base64"));
  size_t size = static_cast<size_t>(decoded);
  for (size_t i = trimmed.size(); i > 0 && trimmed[i - 1] == '='; --i)
    --size;
  if (size != shared::kRepoIndexPublicKeySize) {
    return base::Fail(base::Errorf("repository public key has {} bytes, want {}", size,
                                   shared::kRepoIndexPublicKeySize));
  }
  RepoPublicKey key;
  std::copy_n(raw.begin(), key.size(), key.begin());
  return key;
}

}  // namespace belmoric::plugin_manager
