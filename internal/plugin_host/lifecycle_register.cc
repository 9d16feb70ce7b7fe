/*
 * Takes a plugin through registration: size and manifest are checked first, then the one-time
 * password is traded for an instance secret, the manifest's restart policy is applied, and the
 * heartbeat task is started. Each way out after the size check reports its outcome once through
 * signalRegistrationResult, which fills registerChan and then fires registrationDone. The part
 * from the password to the return runs under register_mu_, so registrations that get that far go
 * one at a time.
 */
#include "internal/logging/logger.h"
#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/plugin_lifecycle.h"

namespace belmoric::plugin_host {
namespace {

grpc::Status Refusal(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

}  // namespace

namespace pb = ::plugin::v1;

grpc::Status PluginLifecycle::Register(const pb::RegisterRequest& request,
                                       pb::RegisterResponse& response) {
  // An oversized request is turned away without signalling an outcome, so a waiter on the
  // registration goes on waiting.
  if (auto refusal = InboundSizeRefusal(request.ByteSizeLong())) return *refusal;
  const bool has_manifest = request.has_manifest();
  // With no manifest sent, protobuf returns the default instance, so the record below logs empty
  // strings and the presence check can follow it.
  const pb::PluginManifest& manifest = request.manifest();
  logger_.Debug("received register request", "name", manifest.name(), "version",
                manifest.version());

  // The error is built from the message before the status takes it by move; the other way round,
  // the signalled error could be left with an emptied text.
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

  // Held until the return, so a second caller sees the registrar only after the first has
  // signalled and started its heartbeat.
  base::MutexLock serial(register_mu_);
  auto secret = registrar_.Register(request.otp(), manifest.name());
  if (!secret) {
    switch (secret.error().why) {
      case PluginRegistration::Refused::Why::kAlreadyRegistered:
        logger_.Warn("duplicate plugin registration rejected", "reason",
                     "plugin instance is already registered", "action",
                     "existing registration remains active; avoid duplicate registration attempts");
        return refuse(grpc::StatusCode::ALREADY_EXISTS, "plugin already registered");
      case PluginRegistration::Refused::Why::kInvalidOTP:
        logger_.Warn("plugin registration rejected", "reason",
                     "provided one-time password did not match the expected registration "
                     "credential",
                     "action",
                     "request was rejected; restart the plugin to obtain current registration "
                     "credentials");
        return refuse(grpc::StatusCode::UNAUTHENTICATED, "invalid OTP");
      // The one case that leaves the switch: the others return, so the code below may dereference
      // the underlying error.
      case PluginRegistration::Refused::Why::kNoRandomSource:
        break;
    }
    // No secret is ever derived from anything predictable: without the random source the
    // registration is refused, and the plugin can retry on this object.
    const base::Error& failure = *secret.error().error;
    logging::LogFailure(logging::Default(), "cryptographic random source unavailable",
                        "operating system entropy source could not provide registration bytes",
                        "registration was refused; inspect operating system entropy health "
                        "immediately",
                        "cryptographic random source failure details", failure, "plugin_id",
                        env_.plugin_id);
    // Signalled here and not through refuse because the texts differ: the waiter gets the
    // underlying cause wrapped, the plugin only the short message.
    signalRegistrationResult(base::Fail(base::Wrap(failure, "failed to generate instance secret")));
    return Refusal(grpc::StatusCode::INTERNAL, "failed to generate instance secret");
  }
  const std::string& plugin_name = manifest.name();
  logger_.Debug("plugin registered", "plugin", plugin_name);
  logger_.Debug("plugin instance secret generated", "plugin", plugin_name);

  if (manifest.has_restart_policy()) {
    logger_.Debug("updating restart policy from manifest", "plugin", plugin_name);
    // A policy that cannot be applied is logged and does not fail the registration.
    if (auto updated = env_.controller->UpdateRestartPolicyFromManifest(env_.plugin_id,
                                                                        &manifest.restart_policy());
        !updated) {
      logging::LogDegradation(logger_, "plugin restart policy not updated",
                              "manifest restart policy could not be applied",
                              "previous restart policy remains active; correct the plugin manifest",
                              "plugin restart policy update failure details", updated.error(),
                              "plugin", plugin_name);
    }
  }

  // Waiters may go on from here before the plugin has received its secret.
  signalRegistrationResult({});
  tasks_.Go("plugin-heartbeat", [this] { pluginHeartbeat(); });
  response.set_assigned_id(env_.plugin_id);
  response.set_instance_secret(std::move(*secret));
  return grpc::Status::OK;
}

void PluginLifecycle::signalRegistrationResult(const base::Result<>& outcome) {
  std::optional<base::Error> error;
  if (!outcome) error = outcome.error();
  // The result is put on the channel before registrationDone closes, so a waiter woken by the
  // close does not come ahead of it. A full channel loses this result but not the signal.
  if (registerChan->TryPut(outcome)) {
    logger_.Debug("signalled registration result", "error", error);
  } else {
    logger_.Warn("plugin registration result not queued", "reason",
                 "registration result channel was already occupied", "action",
                 "registration completion signal still fires; inspect duplicate registration "
                 "sequencing");
  }
  SignalRegistrationDone();
}

void PluginLifecycle::SignalRegistrationDone() {
  // Every outcome ends here, a retry after a refusal too, so Close has to bear being called on a
  // signal that has already fired.
  registrationDone->Close();
}

}  // namespace belmoric::plugin_host
