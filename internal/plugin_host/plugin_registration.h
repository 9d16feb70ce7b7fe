#pragma once

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "internal/plugin_host/call_credentials.h"
#include "internal/plugin_host/random_string.h"

namespace belmoric::plugin_host {

// How a call records a refused authentication; most calls record nothing.
using RejectionRecord = std::function<void(const grpc::Status&)>;

// Who may call one plugin start's service: the one-time password the start was given, then the
// name and the instance secret of the plugin that registered with it. A start registers once.
//
// mu_ guards the registration; nothing waits under it.
class PluginRegistration {
 public:
  PluginRegistration(std::string otp, RandomSource random_source);

  struct Refused {
    enum class Why { kAlreadyRegistered, kInvalidOTP, kNoRandomSource } why;
    // What the random source reported, for kNoRandomSource.
    std::optional<base::Error> error;
  };
  // Registers `name` when `otp` is the start's one-time password and nobody has registered yet:
  // the instance secret that the plugin's calls present from now on. Without the random source
  // nothing is registered, and the plugin may try again.
  std::expected<std::string, Refused> Register(std::string_view otp, const std::string& name);

  // The caller's plugin name, or the status to end its call with.
  std::expected<std::string, grpc::Status> Authenticate(const CallCredentials& credentials) const;

  // The first step of every call that carries a request, Register aside: the request within the
  // message ceiling, then the caller's credentials. A refusal of the credentials is handed to
  // `record_rejection`; one of the size is the plugin's to see and records nothing.
  std::expected<std::string, grpc::Status> Admit(
      const CallCredentials& caller, const google::protobuf::Message& request,
      const RejectionRecord& record_rejection = {}) const;

 private:
  const std::string expected_otp_;
  const RandomSource random_source_;
  mutable base::Mutex mu_;
  std::string name_ BELMORIC_GUARDED_BY(mu_);
  std::string secret_ BELMORIC_GUARDED_BY(mu_);
  bool registered_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::plugin_host
