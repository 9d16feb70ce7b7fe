/*
 * Obtains the plugin catalog from the configured repository and hands it out only after its
 * signature has been verified. The fetch runs in a fixed order: a key must be configured, then the
 * index is downloaded, then its signature, and then both bodies go to
 * shared::VerifyAndParseRepoIndex. The first failure ends the sequence and is tagged with the step
 * it belongs to, so callers can branch on the step and not on the wording. URLs are redacted
 * before they are put into the error texts composed here.
 */
#include "internal/modules/plugin_manager/repo_index_fetch.h"

#include <span>
#include <utility>

#include "internal/base/go_quote.h"
#include "internal/httpclient/url.h"
#include "internal/modules/plugin_manager/manager_settings.h"

namespace belmoric::plugin_manager {
namespace {

// Shared by the missing key and the failed verification, so both refusals begin with the same
// words.
constexpr std::string_view kVerificationFailed =
    "repo index verification failed — will not install plugins";

// Where the key that refused the index comes from, for the operator who has to correct it.
std::string NamingTheKey(const base::Error& error) {
  return fmt::format("{} (key: {})", error.Message(), kRepoPublicKeyKey);
}

// A view without a copy: `text` has to stay alive and unchanged while the span is in use.
std::span<const unsigned char> Bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// One resource of the index pair: its body, or the failure worded for the resource.
base::Result<std::string> FetchResource(const httpclient::Client& http, const base::Context& ctx,
                                        const std::string& url, int64_t limit,
                                        std::string_view what, std::string_view noun) {
  // An unusable URL is refused before a request is made, and the message shows only its redacted
  // form.
  if (!httpclient::ParseUrl(url)) {
    return base::Fail(
        base::Wrap(base::Errorf("parse {}: invalid URL", base::GoQuote(httpclient::RedactUrl(url))),
                   fmt::format("create {} request", noun)));
  }
  auto got = http.GetBytes(ctx, url, limit);
  if (!got) return base::Fail(base::Wrapf(got.error(), "download {}", what));
  // The status is checked before the body error, so a 404 whose body also failed to arrive is
  // reported as the 404.
  if (got->status != 200) {
    return base::Fail(
        base::Errorf("{} returned HTTP {} for {}", what, got->status, httpclient::RedactUrl(url)));
  }
  if (got->body_error) return base::Fail(base::Wrapf(*got->body_error, "read {}", what));
  return std::move(got->body);
}

// Leaves the message as it was and adds the step as a detail, passing the original error along
// with it.
base::Error AtStep(const base::Error& error, RepoFetchStep step) {
  return base::Error::WithDetail(error.Message(), step, error);
}

}  // namespace

// `http_` is built from `settings_`, not from the parameter, which has been moved from by then.
// This relies on `settings_` being declared before `http_` in the class.
PluginRepository::PluginRepository(RepoSettings settings, logging::Logger logger,
                                   httpclient::EnvLookup env)
    : settings_(std::move(settings)),
      logger_(std::move(logger)),
      http_({.timeout = std::chrono::seconds(30),
             .stall_timeout = settings_.stall_timeout,
             .stall_timeout_setting = std::string(kDownloadStallTimeoutKey),
             .ca_file = settings_.ca_file,
             .ca_file_setting = std::string(kRepoCAFileKey),
             .env = std::move(env),
             .max_redirects = 10}) {}

base::Result<RepoIndexEvidence> PluginRepository::fetchVerifiedRepoIndexEvidence(
    const base::Context& ctx) const {
  // Without a key nothing could be verified, so nothing is fetched.
  if (!settings_.public_key) {
    return base::Fail(AtStep(
        base::Wrap(
            base::Error(NamingTheKey(base::Error("no valid repository public key configured"))),
            kVerificationFailed),
        RepoFetchStep::kVerify));
  }
  auto index =
      FetchResource(http_, ctx, settings_.manifest_url, kMaxRepoIndexBytes, "repo index", "index");
  if (!index) return base::Fail(AtStep(index.error(), RepoFetchStep::kIndex));
  // Beside the index: its path with ".sig", under the same query (a signed link's token).
  const std::string signature_url = httpclient::AppendToUrlPath(settings_.manifest_url, ".sig")
                                        .value_or(settings_.manifest_url + ".sig");
  // Asked for only once the index has arrived, so a failed index download causes no signature
  // request.
  auto signature = FetchResource(http_, ctx, signature_url, kMaxRepoSignatureBytes,
                                 "repo index signature", "signature");
  if (!signature) return base::Fail(AtStep(signature.error(), RepoFetchStep::kSignature));
  auto catalog =
      shared::VerifyAndParseRepoIndex(Bytes(*index), Bytes(*signature), *settings_.public_key);
  if (!catalog) {
    // A signature the key does not verify points at the key; an index that is no catalog does not.
    const base::Error cause =
        base::Is(catalog.error(), shared::ErrRepoIndexSignature)
            ? base::WrapWithMessage(catalog.error(), NamingTheKey(catalog.error()))
            : catalog.error();
    return base::Fail(AtStep(base::Wrap(cause, kVerificationFailed), RepoFetchStep::kVerify));
  }
  logger_.Debug("repo index verified", "plugins", catalog->Plugins.size());
  // The index text is moved out only here, after verification has finished with the span that
  // pointed into it.
  return RepoIndexEvidence{.catalog = std::move(*catalog), .index_bytes = std::move(*index)};
}

// The same fetch for callers that need the catalog only; the signed bytes are dropped.
base::Result<shared::RepoIndex> PluginRepository::fetchVerifiedRepoIndex(
    const base::Context& ctx) const {
  auto evidence = fetchVerifiedRepoIndexEvidence(ctx);
  if (!evidence) return base::Fail(evidence.error());
  return std::move(evidence->catalog);
}

std::string PluginRepository::repoBaseURL() const {
  const auto parts = httpclient::ParseUrl(settings_.manifest_url);
  if (!parts) return settings_.manifest_url;
  const size_t slash = parts->path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : parts->path.substr(0, slash);
  return httpclient::ReplaceUrlPath(settings_.manifest_url, dir + "/")
      .value_or(settings_.manifest_url);
}

}  // namespace belmoric::plugin_manager
