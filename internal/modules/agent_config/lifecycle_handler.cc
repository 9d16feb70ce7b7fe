/*
 * Checks, stores and reports a deferral cap and a stop grace for the workload classes of the
 * lifecycle policy table. Apply runs Validate, decodes the document again and writes two settings
 * keys per class. GetActual goes the other way and has the policy lookup resolve each class from
 * those same settings. The loops walk the policy table, not the document, so a class outside the
 * table is decoded but neither range-checked nor stored.
 */
#include "internal/modules/agent_config/lifecycle_handler.h"

#include <chrono>

#include "internal/lifecyclepolicy/policy.h"
#include "internal/modules/agent_config/schemas.h"

namespace belmoric::agent_config {

namespace {

constexpr std::string_view kLifecycleContext = "invalid agent.plugin-lifecycle config JSON";

std::string KeyOf(std::string_view class_name, std::string_view setting) {
  return "plugin_lifecycle." + std::string(class_name) + "." + std::string(setting);
}

}  // namespace

base::Result<> LifecycleHandler::Validate(std::string_view document) {
  const std::vector<std::string> known = knownLifecycleClasses();
  if (auto required = requireFields(document, known); !required) {
    return base::Fail(base::Wrap(required.error(), "agent.plugin-lifecycle"));
  }
  auto config = ReadRecord(document, DecodeLifecycleConfig, kLifecycleContext);
  if (!config) return base::Fail(config.error());
  for (const std::string& class_name : known) {
    auto it = config->find(class_name);
    if (it == config->end()) continue;
    const ClassPolicyConfig& policy = it->second;
    if (policy.DeferralCapSeconds < 0) {
      return base::Fail(base::Errorf("{}: deferral_cap_seconds must be >= 0 (0 = uncapped), got {}",
                                     class_name, policy.DeferralCapSeconds));
    }
    // A null class, or one without this member, passes the required check but decodes to 0 and is
    // refused here. A missing deferral cap also reads as 0, yet that passes as uncapped.
    if (policy.StopGraceSeconds < 1 || policy.StopGraceSeconds > 3600) {
      return base::Fail(base::Errorf("{}: stop_grace_seconds must be 1-3600, got {}", class_name,
                                     policy.StopGraceSeconds));
    }
  }
  return {};
}

base::Result<> LifecycleHandler::Apply(std::string_view document) {
  if (auto valid = Validate(document); !valid) return valid;
  auto config = ReadRecord(document, DecodeLifecycleConfig, kLifecycleContext);
  if (!config) return base::Fail(config.error());
  for (const std::string& class_name : knownLifecycleClasses()) {
    auto it = config->find(class_name);
    if (it == config->end()) continue;
    // The first failed write ends Apply, and keys written before it stay written.
    if (auto set = Overlay(settings_, KeyOf(class_name, "deferral_cap_seconds"),
                           it->second.DeferralCapSeconds);
        !set) {
      return set;
    }
    if (auto set = Overlay(settings_, KeyOf(class_name, "stop_grace_seconds"),
                           it->second.StopGraceSeconds);
        !set) {
      return set;
    }
  }
  return {};
}

base::Result<std::optional<std::string>> LifecycleHandler::GetActual() {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  LifecycleConfig actual;
  for (const std::string& class_name : knownLifecycleClasses()) {
    const lifecyclepolicy::ClassPolicy policy = lifecyclepolicy::For(
        class_name, [this](std::string_view key) { return settings_.Get(key); });
    // The cast drops fractions of a second, so a grace of 1500 ms would be reported as 1.
    actual[class_name] = {.DeferralCapSeconds = duration_cast<seconds>(policy.DeferralCap).count(),
                          .StopGraceSeconds = duration_cast<seconds>(policy.StopGrace).count()};
  }
  return EncodeLifecycleConfig(actual);
}

std::string LifecycleHandler::Schema() {
  return LifecycleSchema();
}

}  // namespace belmoric::agent_config
