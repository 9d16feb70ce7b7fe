/*
 * A scripted configuration owner: Apply, GetActual and Validate first record their call, so failed
 * calls are listed too, then return the failure set for them or their normal result.
 */
#include "plugin-sdk/sdk/configsync/testing/fake_handler.h"

namespace belmoric::configsync::testing {

base::Result<> FakeHandler::Apply(std::string_view document) {
  std::function<void()> hook;
  {
    base::MutexLock lock(mu_);
    calls_.push_back("Apply " + std::string(document));
    // Copied out so that it runs without mu_: the hook may block, or call this handler, without a
    // deadlock.
    hook = during_apply_;
  }
  if (hook) hook();
  base::MutexLock lock(mu_);
  // Read after the hook, so a hook that calls FailApply decides this very call; a failed apply
  // leaves actual_ unchanged.
  if (apply_error_) return base::Fail(base::Error(*apply_error_));
  if (follow_apply_) actual_ = std::string(document);
  return {};
}

base::Result<std::optional<std::string>> FakeHandler::GetActual() {
  base::MutexLock lock(mu_);
  calls_.push_back("GetActual");
  if (actual_error_) return base::Fail(base::Error(*actual_error_));
  return actual_;
}

base::Result<> FakeHandler::Validate(std::string_view document) {
  base::MutexLock lock(mu_);
  calls_.push_back("Validate " + std::string(document));
  if (validate_error_) return base::Fail(base::Error(*validate_error_));
  return {};
}

void FakeHandler::SetActual(std::optional<std::string> actual) {
  base::MutexLock lock(mu_);
  actual_ = std::move(actual);
}

std::vector<std::string> FakeHandler::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

void FakeHandler::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

}  // namespace belmoric::configsync::testing
