/*
 * Answers which plugins could be updated by comparing the verified catalog with the installed
 * store, which it only reads. A request passes through a caller check, decoding and field checks,
 * then one bounded fetch, and the catalog is turned into one status per plugin name. Refusals of
 * the caller or the request come back as reply errors, while a failed fetch comes back as a normal
 * reply with failure evidence in it. The service at the end holds the current discovery object,
 * which can be set or replaced while requests are running.
 */
#include "internal/modules/plugin_manager/update_discovery.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <openssl/evp.h>

#include <optional>
#include <set>
#include <utility>

#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/hex.h"
#include "internal/base/os_error.h"
#include "internal/modules/plugin_manager/installed_plugins.h"
#include "internal/modules/plugin_manager/package_install.h"
#include "internal/pluginidentity/identity.h"
#include "internal/shared/version.h"
#include "internal/shared/version_store.h"

namespace belmoric::plugin_manager {
namespace {

namespace v1 = actions::v1;

constexpr std::string_view kRedactedDetail = "trusted plugin catalog could not be verified";
constexpr size_t kDigestSize = 32;

core::RpcReply Refused(base::Error error) {
  core::RpcReply reply;
  reply.error = std::move(error);
  return reply;
}

std::string Sha256(const std::string& bytes) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
             EVP_sha256(), nullptr);
  digest.resize(size);
  return digest;
}

// The bytes of a digest written as exactly 64 hexadecimal digits.
std::optional<std::string> DecodeDigest(std::string_view hex) {
  // Short input can be sound hex too: "abcd" decodes to two bytes, but it is no SHA-256 digest.
  if (hex.size() != 2 * kDigestSize) return std::nullopt;
  return base::HexDecode(hex);
}

void Stamp(google::protobuf::Timestamp& out, base::Clock::time_point when) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch());
  // Uses floor and not a plain cast, so that the nanoseconds stay between 0 and 999,999,999 as a
  // Timestamp requires: 1.5 s before the epoch becomes -2 s plus 500,000,000 ns.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  out.set_seconds(seconds.count());
  out.set_nanos(static_cast<int32_t>((since_epoch - seconds).count()));
}

core::RpcReply Encoded(const v1::PluginUpdateDiscoveryResult& result) {
  core::RpcReply reply;
  // The streams must be destroyed before the payload is used, as they give back unused buffer
  // space only then; hence the inner block.
  bool encoded = false;
  {
    google::protobuf::io::StringOutputStream stream(&reply.payload);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    encoded = result.SerializeToCodedStream(&coded);
  }
  if (!encoded) return Refused(base::Error("encode plugin update discovery result"));
  return reply;
}

}  // namespace

base::Result<std::string> readInstalledVersion(const std::string& plugin_dir,
                                               const std::string& name) {
  return shared::ReadVersionPointer(base::PathJoin(plugin_dir, name), shared::kActiveVersionFile);
}

// The clock is kept by reference and must outlive this object.
UpdateDiscovery::UpdateDiscovery(std::shared_ptr<const PluginRepository> repository,
                                 std::string plugin_dir, logging::Logger logger,
                                 const base::Clock& wall)
    : repository_(std::move(repository)),
      plugin_dir_(std::move(plugin_dir)),
      logger_(std::move(logger)),
      wall_(wall) {}

core::RpcReply UpdateDiscovery::handlePluginUpdateDiscovery(const std::string& caller,
                                                            const std::string& payload) const {
  if (!pluginidentity::BelongsTo(caller, kDiscoveryCaller)) {
    return Refused(
        base::Errorf("unauthorized plugin update discovery caller {}", base::GoQuote(caller)));
  }
  v1::PluginUpdateDiscoveryRequest request;
  if (!request.ParseFromString(payload)) {
    return Refused(base::Wrap(base::Error("proto: cannot parse invalid wire-format data"),
                              "decode plugin update discovery request"));
  }
  // Fields the sender left out read as empty strings, so a payload that decodes can still lack its
  // version or id.
  if (request.protocol_version() != kDiscoveryProtocol || request.action_execution_id().empty()) {
    return Refused(base::Error("invalid plugin update discovery request"));
  }
  v1::PluginUpdateDiscoveryResult result;
  result.set_protocol_version(std::string(kDiscoveryProtocol));
  result.set_action_execution_id(request.action_execution_id());
  Stamp(*result.mutable_checked_at(), wall_.Now());

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDiscoveryFetchTimeout);
  auto evidence = repository_->fetchVerifiedRepoIndexEvidence(ctx);
  cancel();
  if (!evidence) {
    fillFailure(result, evidence.error());
    return Encoded(result);
  }
  result.set_repository_index_digest(Sha256(evidence->index_bytes));
  result.set_repository_signature_valid(true);
  for (auto& status : discoverPluginUpdates(evidence->catalog)) {
    *result.add_plugins() = std::move(status);
  }
  core::RpcReply reply = Encoded(result);
  if (reply.ok()) {
    logger_.Info("read-only plugin update discovery complete", "plugins", result.plugins_size(),
                 "action_execution_id", result.action_execution_id());
  }
  return reply;
}

void UpdateDiscovery::fillFailure(v1::PluginUpdateDiscoveryResult& result,
                                  const base::Error& error) const {
  const RepoFetchStep* step = base::As<RepoFetchStep>(error);
  // Only a failure at the kIndex step counts as an unavailable repository. Any other step, or an
  // error that names none, is treated as an integrity violation, so an unknown failure gets the
  // graver class.
  const bool untrusted = step == nullptr || *step != RepoFetchStep::kIndex;
  v1::FailureEvidence& failure = *result.mutable_failure();
  failure.set_redacted_detail(std::string(kRedactedDetail));
  if (untrusted) {
    failure.set_classification(v1::FAILURE_CLASSIFICATION_INTEGRITY_VIOLATION);
    failure.set_stable_code("repository_index_invalid");
  } else {
    failure.set_classification(v1::FAILURE_CLASSIFICATION_DEPENDENCY_UNAVAILABLE);
    failure.set_stable_code("repository_catalog_unavailable");
  }
}

std::vector<v1::PluginUpdateStatus> UpdateDiscovery::discoverPluginUpdates(
    const shared::RepoIndex& index) const {
  std::set<std::string> names;
  for (const auto& [name, plugin] : index.Plugins)
    names.insert(name);
  // A catalog with a and b and a store with b and c give a, b, c, each once. If the store cannot
  // be listed, the catalog names are still reported.
  if (auto installed = listInstalledPlugins(plugin_dir_)) names.merge(*installed);
  std::vector<v1::PluginUpdateStatus> statuses;
  for (const std::string& name : names) {
    // The platform key and the two enum values describe the same build and must be changed
    // together.
    statuses.push_back(
        discoverOne(index, name, kPluginPlatform, v1::PLATFORM_LINUX, v1::ARCHITECTURE_AMD64));
  }
  return statuses;
}

// Works through the cases in order, and the first that applies decides the classification. Fields
// set before that stay in the status, so an entry with a bad digest still shows its version and
// build identity.
v1::PluginUpdateStatus UpdateDiscovery::discoverOne(const shared::RepoIndex& index,
                                                    const std::string& name,
                                                    std::string_view platform_key,
                                                    v1::Platform platform,
                                                    v1::Architecture architecture) const {
  v1::PluginUpdateStatus status;
  status.set_plugin_name(name);
  status.set_platform(platform);
  status.set_architecture(architecture);
  // A name that is no plugin name never becomes a path of the store.
  const bool safe_name = checkPluginName(name).has_value();
  // The name is checked inside the lambda because the branch for names missing from the catalog
  // calls it too, and those can be arbitrary directory names.
  const auto installed = [&]() -> base::Result<std::string> {
    if (!safe_name) return base::Fail(base::Error("unsafe plugin name"));
    return readInstalledVersion(plugin_dir_, name);
  };
  const auto plugin = index.Plugins.find(name);
  if (plugin == index.Plugins.end()) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_CATALOG_UNAVAILABLE);
    if (auto current = installed()) status.set_current_version(*current);
    return status;
  }
  // An unsafe name that gets here stands in the catalog, so the index is at fault, not the store.
  if (!safe_name) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return status;
  }
  if (!plugin->second.Platforms.contains(std::string(platform_key))) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_PLATFORM_BUILD_UNAVAILABLE);
    if (auto current = installed()) status.set_current_version(*current);
    return status;
  }
  auto latest = index.LatestVersionInfo(name, platform_key);
  if (!latest) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return status;
  }
  status.set_available_version(latest->Version);
  status.set_build_identity(std::string(platform_key) + ":" + latest->Entry.Package);
  auto digest = DecodeDigest(latest->Entry.SHA256);
  if (!digest) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
    return status;
  }
  status.set_artifact_digest(*digest);
  auto current = installed();
  if (current) status.set_current_version(*current);
  // A missing pointer file means not installed; any other read error means that something is there
  // but gives no usable version.
  if (!current) {
    status.set_classification(base::Is(current.error(), base::ErrNotExist)
                                  ? v1::PLUGIN_UPDATE_CLASSIFICATION_NOT_INSTALLED
                                  : v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID);
  } else if (!shared::NewVersion(*current)) {
    // Both versions must parse before they are compared; the installed one is tested first, so it
    // decides the classification when neither does.
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_INSTALLED_VERSION_INVALID);
  } else if (!shared::NewVersion(latest->Version)) {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_INDEX_INVALID);
  } else if (shared::CompareVersions(*current, latest->Version) < 0) {
    // Installed 1.2.0 against 1.3.0 is an update; an equal or newer installed version falls to the
    // last branch, so no downgrade is offered.
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_UPDATE_AVAILABLE);
  } else {
    status.set_classification(v1::PLUGIN_UPDATE_CLASSIFICATION_CURRENT);
  }
  return status;
}

void DiscoveryService::Set(std::shared_ptr<const UpdateDiscovery> discovery) {
  base::MutexLock lock(mu_);
  discovery_ = std::move(discovery);
}

core::RpcReply DiscoveryService::Handle(const std::string& caller,
                                        const std::string& payload) const {
  // Only the pointer is copied under the lock. The request, which may wait seconds for the
  // repository, then runs without blocking Set, and the copy keeps the object alive if it is
  // replaced meanwhile.
  std::shared_ptr<const UpdateDiscovery> discovery;
  {
    base::MutexLock lock(mu_);
    discovery = discovery_;
  }
  if (!discovery) return Refused(base::Error("plugin manager not started"));
  return discovery->handlePluginUpdateDiscovery(caller, payload);
}

}  // namespace belmoric::plugin_manager
