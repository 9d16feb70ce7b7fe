/*
 * Keeps the state that ties one plugin start to one plugin: a one-time password is exchanged for a
 * random instance secret, and later calls are checked against that secret. Register writes the
 * name, secret and flag together under mu_, and Authenticate copies them out under the same lock.
 * Admit puts the size check in front of Authenticate.
 */
#include "internal/plugin_host/plugin_registration.h"

#include <fmt/format.h>

#include <utility>

#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/metadata.h"

namespace belmoric::plugin_host {
namespace {

constexpr std::size_t kInstanceSecretLength = 64;

std::unexpected<grpc::Status> Unauthenticated(std::string message) {
  return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(message)));
}

}  // namespace

PluginRegistration::PluginRegistration(std::string otp, RandomSource random_source)
    : expected_otp_(std::move(otp)), random_source_(std::move(random_source)) {}

std::expected<std::string, PluginRegistration::Refused> PluginRegistration::Register(
    std::string_view otp, const std::string& name) {
  base::MutexLock lock(mu_);
  // Checked before the password, so a second call gets kAlreadyRegistered whatever password it
  // brings.
  if (registered_) return std::unexpected(Refused{Refused::Why::kAlreadyRegistered, {}});
  if (!SecretsEqual(otp, expected_otp_)) {
    return std::unexpected(Refused{Refused::Why::kInvalidOTP, {}});
  }
  // The secret is drawn before any member changes, so a failed draw leaves registered_ false and
  // the password still usable.
  auto secret = generateRandomString(kInstanceSecretLength, random_source_);
  if (!secret) return std::unexpected(Refused{Refused::Why::kNoRandomSource, secret.error()});
  secret_ = *secret;
  name_ = name;
  registered_ = true;
  return std::move(*secret);
}

std::expected<std::string, grpc::Status> PluginRegistration::Authenticate(
    const CallCredentials& credentials) const {
  std::string secret;
  std::string name;
  {
    // Only the copies are made under the lock; the comparison and the building of the later
    // refusals run after its release.
    base::MutexLock lock(mu_);
    if (!registered_) return Unauthenticated("plugin not registered");
    secret = secret_;
    name = name_;
  }
  if (!credentials.has_metadata) return Unauthenticated("missing metadata");
  if (!credentials.secret) {
    return Unauthenticated(fmt::format("missing '{}' in metadata", kPluginSecretKey));
  }
  if (!SecretsEqual(*credentials.secret, secret)) return Unauthenticated("invalid instance secret");
  return name;
}

std::expected<std::string, grpc::Status> PluginRegistration::Admit(
    const CallCredentials& caller, const google::protobuf::Message& request,
    const RejectionRecord& record_rejection) const {
  // Size comes first, so an oversized request returns before its credentials are looked at and
  // record_rejection isn't called.
  if (auto refusal = InboundSizeRefusal(request.ByteSizeLong())) return std::unexpected(*refusal);
  auto name = Authenticate(caller);
  // The default record_rejection is empty, and calling an empty std::function throws, hence the
  // test.
  if (!name && record_rejection) record_rejection(name.error());
  return name;
}

}  // namespace belmoric::plugin_host
