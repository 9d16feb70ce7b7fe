/*
 * Supplies the index URL and key text fixed when the program is built, and turns a key's base64
 * text into the fixed-size array that RepoSettings holds.
 */
#include "internal/modules/plugin_manager/repo_settings.h"

#include <algorithm>
#include <string>

#include "internal/base/base64.h"

namespace belmoric::plugin_manager {

std::string_view defaultManifestURL() {
  return BELMORIC_REPO_INDEX_URL;
}
std::string_view repoIndexPublicKey() {
  return BELMORIC_REPO_PUBLIC_KEY;
}

base::Result<RepoPublicKey> decodeRepoPublicKey(std::string_view text) {
  std::string trimmed(text);
  // Trailing newlines and spaces are dropped, so a key read from a file with a final newline still
  // decodes; leading characters, tabs and carriage returns stay and reach the decoder.
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' '))
    trimmed.pop_back();
  if (trimmed.empty()) return base::Fail(base::Error("no repository public key configured"));
  auto raw = base::DecodeBase64(trimmed);
  if (!raw) return base::Fail(base::Error("repository public key is not base64"));
  if (raw->size() != shared::kRepoIndexPublicKeySize) {
    return base::Fail(base::Errorf("repository public key has {} bytes, want {}", raw->size(),
                                   shared::kRepoIndexPublicKeySize));
  }
  RepoPublicKey key;
  std::copy_n(reinterpret_cast<const unsigned char*>(raw->data()), key.size(), key.begin());
  return key;
}

}  // namespace belmoric::plugin_manager
