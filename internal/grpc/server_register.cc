/*
 * Registers a plugin and checks the credentials of its later calls. Registration validates the
 * manifest, then, under the writer lock, refuses a repeat, compares the one-time password and
 * stores a fresh instance secret with the plugin's name. The secret goes back in the response, and
 * authenticate compares it with what later calls present. Past the size check, refusals and
 * success alike are offered to registerChan and followed by the done signal, so a waiter hears of
 * both.
 */
#include <mutex>
#include <shared_mutex>

#include "internal/grpc/message_limits.h"
#include "internal/grpc/metadata.h"
#include "internal/grpc/server.h"
#include "internal/grpc/status_error.h"

namespace belmoric::grpc_server {
namespace {

constexpr std::size_t kInstanceSecretLength = 64;

grpc::Status Refusal(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

}  // namespace

namespace pb = ::plugin::v1;

grpc::Status PluginGRPCServer::Register(grpc::ServerContext*, const pb::RegisterRequest* request,
                                        pb::RegisterResponse* response) {
  if (auto refusal = InboundSizeRefusal(request->ByteSizeLong())) return *refusal;
  const bool has_manifest = request->has_manifest();
  // For an absent field protobuf returns the default instance, so this reference can be read
  // before has_manifest is tested; name and version are then empty.
  const pb::PluginManifest& manifest = request->manifest();
  logger.Debug("received register request", "name", manifest.name(), "version", manifest.version());

  // Reports the refusal to the waiting side and returns it as the call's status. The error copies
  // message first, because the status then moves it away.
  auto refuse = [this](grpc::StatusCode code, std::string message) {
    signalRegistrationResult(base::Fail(base::Error(message)));
    return Refusal(code, std::move(message));
  };
  if (!has_manifest) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "RegisterRequest.Manifest cannot be nil");
  }
  if (manifest.name().empty()) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, "Manifest.Name cannot be empty");
  }

  // Held until the call returns, so the test of isRegistered and the writes below act as one step,
  // and two concurrent calls cannot both pass the test. The signalling and the controller call
  // also run under it, so code reached from them must not take mu again.
  base::WriterLock lock(mu);
  // Tested before the password, so a repeat call gets ALREADY_EXISTS whatever password it brings.
  if (isRegistered) {
    logger.Warn("duplicate plugin registration rejected", "reason",
                "plugin instance is already registered", "action",
                "existing registration remains active; avoid duplicate registration attempts");
    return refuse(grpc::StatusCode::ALREADY_EXISTS, "plugin already registered");
  }
  if (!SecretsEqual(request->otp(), expectedOTP)) {
    logger.Warn("plugin registration rejected", "reason",
                "provided one-time password did not match the expected registration credential",
                "action",
                "request was rejected; restart the plugin to obtain current registration "
                "credentials");
    return refuse(grpc::StatusCode::UNAUTHENTICATED, "invalid OTP");
  }

  // No secret is ever derived from anything predictable: without the random source the
  // registration is refused, and the plugin can retry on this object.
  auto secret = generateRandomString(kInstanceSecretLength, options_.random_source);
  if (!secret) {
    logging::LogFailure(logging::Default(), "cryptographic random source unavailable",
                        "operating system entropy source could not provide registration bytes",
                        "registration was refused; inspect operating system entropy health "
                        "immediately",
                        "cryptographic random source failure details", secret.error(), "plugin_id",
                        pluginID);
    // The waiting side gets the wrapped cause, while the plugin gets only the fixed text.
    signalRegistrationResult(
        base::Fail(base::Wrap(secret.error(), "failed to generate instance secret")));
    return Refusal(grpc::StatusCode::INTERNAL, "failed to generate instance secret");
  }

  // State changes only after the last possible refusal, so a refused attempt leaves nothing half
  // registered.
  instanceSecret = std::move(*secret);
  pluginName = manifest.name();
  isRegistered = true;
  logger.Debug("plugin registered", "plugin", pluginName);
  logger.Debug("plugin instance secret generated", "plugin", pluginName);

  if (manifest.has_restart_policy()) {
    logger.Debug("updating restart policy from manifest", "plugin", pluginName);
    // A policy that cannot be applied is only logged: the plugin is registered by now, and the
    // call still returns OK with its secret.
    if (auto updated =
            controller->UpdateRestartPolicyFromManifest(pluginID, &manifest.restart_policy());
        !updated) {
      logging::LogDegradation(logger, "plugin restart policy not updated",
                              "manifest restart policy could not be applied",
                              "previous restart policy remains active; correct the plugin manifest",
                              "plugin restart policy update failure details", updated.error(),
                              "plugin", pluginName);
    }
  }

  signalRegistrationResult({});
  tasks_.Go("plugin-heartbeat", [this] { pluginHeartbeat(); });
  response->set_assigned_id(pluginID);
  response->set_instance_secret(instanceSecret);
  return grpc::Status::OK;
}

// The action text knows two kinds of request: for a what of "receive" the message names "receive",
// but the action says "stream request was rejected".
void PluginGRPCServer::LogAuthenticationRejected(std::string_view what,
                                                 const grpc::Status& refusal) const {
  const std::string message = fmt::format("plugin {} authentication rejected", what);
  const std::string detail = fmt::format("plugin {} authentication failure details", what);
  const std::string action =
      fmt::format("{} request was rejected; restart or re-register the plugin",
                  what == "subscription" ? "subscription" : "stream");
  logging::LogDegradation(logger, message, "plugin credentials were invalid or unavailable", action,
                          detail, StatusError(refusal));
}

// Does not insist on delivery: an outcome that TryPut turns down is dropped with a warning, and
// the done signal fires all the same, so the signal alone does not prove that this outcome is on
// the channel. Register calls it both without mu, for manifest refusals, and with mu held, so it
// must not take mu itself.
void PluginGRPCServer::signalRegistrationResult(const base::Result<>& outcome) {
  std::optional<base::Error> error;
  if (!outcome) error = outcome.error();
  if (registerChan->TryPut(outcome)) {
    logger.Debug("signalled registration result", "error", error);
  } else {
    logger.Warn("plugin registration result not queued", "reason",
                "registration result channel was already occupied", "action",
                "registration completion signal still fires; inspect duplicate registration "
                "sequencing");
  }
  SignalRegistrationDone();
}

std::expected<std::string, grpc::Status> PluginGRPCServer::authenticate(
    const CallCredentials& credentials) const {
  std::string secret;
  std::string name;
  bool registered;
  {
    // The state is copied under the reader lock as one consistent set and compared after the lock
    // is released.
    base::ReaderLock lock(mu);
    secret = instanceSecret;
    name = pluginName;
    registered = isRegistered;
  }
  // Must come before the comparison, which would otherwise run against a secret that no
  // registration has set.
  if (!registered) {
    return std::unexpected(Refusal(grpc::StatusCode::UNAUTHENTICATED, "plugin not registered"));
  }
  if (!credentials.has_metadata) {
    return std::unexpected(Refusal(grpc::StatusCode::UNAUTHENTICATED, "missing metadata"));
  }
  if (!credentials.secret) {
    return std::unexpected(Refusal(grpc::StatusCode::UNAUTHENTICATED,
                                   fmt::format("missing '{}' in metadata", kPluginSecretKey)));
  }
  if (!SecretsEqual(*credentials.secret, secret)) {
    return std::unexpected(Refusal(grpc::StatusCode::UNAUTHENTICATED, "invalid instance secret"));
  }
  return name;
}

}  // namespace belmoric::grpc_server
