/*
 * Turns the bytes of a YAML repository index into a RepoIndex and checks what it says about a
 * plugin. VerifyAndParseRepoIndex tests the signature over the raw bytes, then passes those same
 * bytes to ParseRepoIndexFromBytes, which walks the document through nested YamlDecoder::Mapping
 * callbacks, with one Decode function for each level below the root. Decoding judges structure,
 * not meaning: an index that parses can still hold a version that LatestVersionInfo or the
 * Validate methods refuse, so callers have to run those checks before they use an entry.
 */
#include "internal/shared/repo_index.h"

#include <openssl/evp.h>

#include <memory>
#include <set>

#include "internal/base/error.h"
#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/shared/version.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::shared {

namespace {

using base::GoQuote;

// A wrong length, an unusable key, a failed allocation and a mismatch all come back as false, so
// the caller has a single outcome to report.
bool VerifyEd25519(std::span<const unsigned char> message, std::span<const unsigned char> signature,
                   std::span<const unsigned char> public_key) {
  // The lengths are compared before OpenSSL is called, so a 63- or 65-byte signature is turned
  // down here.
  if (signature.size() != kRepoIndexSignatureSize || public_key.size() != kRepoIndexPublicKeySize) {
    return false;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // Ed25519 takes no digest: the one-shot verify signs the message itself (pure Ed25519).
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 1 for a match, 0 for a mismatch and possibly a negative number for other
  // errors. Comparing with 1 matters, because a plain truth test would take a negative result as
  // success.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// Unknown keys return success and are dropped, so an index may carry extra fields. A known key
// that is absent leaves its member at the default, which is how a missing list stays nullopt.
base::Result<void> DecodeVersion(YamlDecoder& yaml, const YAML::Node& node, RepoVersion& out) {
  return yaml.Mapping(node, "shared.RepoVersion",
                      [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
                        if (key == "package") return yaml.String(value, out.Package);
                        if (key == "sha256") return yaml.String(value, out.SHA256);
                        if (key == "start_mode") return yaml.String(value, out.StartMode);
                        if (key == "provides") return yaml.StringList(value, out.Provides);
                        if (key == "requires") return yaml.StringList(value, out.Requires);
                        return {};
                      });
}

base::Result<void> DecodePlatform(YamlDecoder& yaml, const YAML::Node& node, RepoPlatform& out) {
  return yaml.Mapping(node, "shared.RepoPlatform",
                      [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
                        if (key == "latest") return yaml.String(value, out.Latest);
                        if (key != "versions") return {};
                        // Starting from an empty map keeps entries of an earlier decode into the
                        // same object from mixing with this one's.
                        out.Versions.clear();
                        return yaml.Mapping(
                            value, "map[string]shared.RepoVersion",
                            [&](const std::string& version, const YAML::Node& entry) {
                              // operator[] creates the entry before it is decoded, so a version
                              // with an empty mapping still exists, with default fields. If
                              // decoding fails, the half-filled entry goes away with the whole
                              // index.
                              return DecodeVersion(yaml, entry, out.Versions[version]);
                            });
                      });
}

base::Result<void> DecodePlugin(YamlDecoder& yaml, const YAML::Node& node, RepoPlugin& out) {
  return yaml.Mapping(node, "shared.RepoPlugin",
                      [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
                        // Plugin keys other than "platforms", such as a description, are accepted
                        // and ignored.
                        if (key != "platforms") return {};
                        out.Platforms.clear();
                        return yaml.Mapping(
                            value, "map[string]shared.RepoPlatform",
                            [&](const std::string& platform, const YAML::Node& entry) {
                              return DecodePlatform(yaml, entry, out.Platforms[platform]);
                            });
                      });
}

}  // namespace

base::Result<RepoIndex> VerifyAndParseRepoIndex(std::span<const unsigned char> index,
                                                std::span<const unsigned char> signature,
                                                std::span<const unsigned char> public_key) {
  // This has to come before parsing: the YAML parser then never runs on bytes that the key does
  // not vouch for.
  if (!VerifyEd25519(index, signature, public_key)) {
    return base::Fail(ErrRepoIndexSignature);
  }
  return ParseRepoIndexFromBytes(
      std::string_view(reinterpret_cast<const char*>(index.data()), index.size()));
}

base::Result<RepoIndex> ParseRepoIndexFromBytes(std::string_view index) {
  // The lambda gives its failures one way out, so the "parse repo index" prefix is added once
  // below instead of at each return.
  auto decode = [&]() -> base::Result<RepoIndex> {
    auto document = YamlDecoder::Load(index);
    if (!document) return base::Fail(document.error());
    // One decoder is passed by reference through every level, so whatever it tracks covers the
    // document as a whole.
    YamlDecoder yaml;
    RepoIndex out;
    auto decoded =
        yaml.Mapping(*document, "shared.RepoIndex",
                     [&](const std::string& key, const YAML::Node& value) -> base::Result<void> {
                       if (key != "plugins") return {};
                       out.Plugins.clear();
                       return yaml.Mapping(value, "map[string]shared.RepoPlugin",
                                           [&](const std::string& plugin, const YAML::Node& entry) {
                                             return DecodePlugin(yaml, entry, out.Plugins[plugin]);
                                           });
                     });
    if (!decoded) return base::Fail(decoded.error());
    return out;
  };
  auto parsed = decode();
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse repo index"));
  return parsed;
}

// The checks run from the outside in: plugin, platform, version text, version entry, package path.
// The first that fails decides the message.
base::Result<LatestVersion> RepoIndex::LatestVersionInfo(std::string_view plugin_name,
                                                         std::string_view platform) const {
  const auto plugin = Plugins.find(std::string(plugin_name));
  if (plugin == Plugins.end()) {
    return base::Fail(base::Errorf("plugin {} not in repo index", GoQuote(plugin_name)));
  }
  const auto entry = plugin->second.Platforms.find(std::string(platform));
  if (entry == plugin->second.Platforms.end()) {
    return base::Fail(base::Errorf("platform {} not in repo index for plugin {}", GoQuote(platform),
                                   GoQuote(plugin_name)));
  }
  const std::string& latest = entry->second.Latest;
  // Tested before the lookup, so a malformed latest is reported as invalid even when an entry has
  // that very name: "2" fails here although versions holds a "2".
  if (!isParseableVersion(latest)) {
    return base::Fail(base::Errorf("invalid version string in repo index for {}/{}: {}",
                                   plugin_name, platform, GoQuote(latest)));
  }
  // The lookup compares text, not version order: a latest of "1.2" does not find an entry named
  // "1.2.0".
  const auto version = entry->second.Versions.find(latest);
  if (version == entry->second.Versions.end()) {
    return base::Fail(base::Errorf("latest version {} not found for {}/{}", GoQuote(latest),
                                   plugin_name, platform));
  }
  const std::string& package = version->second.Package;
  if (package.empty()) {
    return base::Fail(
        base::Errorf("empty package path in repo index for {}/{}", plugin_name, platform));
  }
  // A plain substring test, so it refuses "a/db..bpkg" as well as "../db.bpkg" and
  // "a/../../db.bpkg". A leading slash is refused because the path must be relative.
  if (package.find("..") != std::string::npos || package.starts_with('/')) {
    return base::Fail(base::Errorf("unsafe package path in repo index: {}", GoQuote(package)));
  }
  // Both parts are copied, so the result stays valid after the index is destroyed.
  return LatestVersion{latest, version->second};
}

// An absent list is treated like an empty one. A caller that must tell them apart has to test that
// first, as ValidateLifecycleMetadata does.
base::Result<void> validateCapabilities(std::string_view label,
                                        const std::optional<std::vector<std::string>>& list,
                                        bool require_one) {
  // Gives the reference below something lasting to bind to without copying the caller's list.
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& entries = list ? *list : kNone;
  if (require_one && entries.empty()) {
    return base::Fail(base::Errorf("{} must contain at least one capability", label));
  }
  // The views point into the strings of entries, which outlive this set.
  std::set<std::string_view> seen;
  for (const std::string& capability : entries) {
    // Trimming serves the blank test alone. Duplicates are compared untrimmed, so "a" and " a"
    // count as two capabilities.
    if (base::TrimSpace(capability).empty()) {
      return base::Fail(base::Errorf("{} contains an empty capability", label));
    }
    if (!seen.insert(capability).second) {
      return base::Fail(
          base::Errorf("{} contains duplicate capability {}", label, GoQuote(capability)));
    }
  }
  return {};
}

base::Result<void> RepoVersion::ValidateLifecycleMetadata(std::string_view plugin_name) const {
  // An empty start mode counts as missing, but an empty list does not: only an absent one fails
  // here.
  if (StartMode.empty() || !Provides || !Requires) {
    return base::Fail(
        base::Errorf("plugin {} is missing lifecycle metadata", GoQuote(plugin_name)));
  }
  // The match is exact, so "Autostart" is refused.
  if (StartMode != "autostart" && StartMode != "on-demand") {
    return base::Fail(base::Errorf("plugin {} has invalid start_mode {}", GoQuote(plugin_name),
                                   GoQuote(StartMode)));
  }
  // The tuples hold pointers, which avoids copying the lists. "provides" comes first, so its error
  // wins when both are bad, and it alone needs an entry.
  for (auto [label, list, require_one] :
       {std::tuple{"provides", &Provides, true}, std::tuple{"requires", &Requires, false}}) {
    if (auto valid = validateCapabilities(label, *list, require_one); !valid) {
      return base::Fail(base::Wrapf(valid.error(), "plugin {}", GoQuote(plugin_name)));
    }
  }
  return {};
}

base::Result<void> RepoVersion::ValidateAutostartMetadata(std::string_view plugin_name) const {
  // Runs first so that an unknown mode is reported as invalid rather than as not being autostart.
  if (auto valid = ValidateLifecycleMetadata(plugin_name); !valid) return valid;
  if (StartMode != "autostart") {
    return base::Fail(base::Errorf("plugin {} start_mode {} is not autostart", GoQuote(plugin_name),
                                   GoQuote(StartMode)));
  }
  return {};
}

}  // namespace belmoric::shared
