#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::configsync::testing {

// An owner whose actual state is the last document it applied (or `actual` as set), recording
// every call as "Validate <doc>", "Apply <doc>", "GetActual". Failures are set per operation;
// `during_apply` runs inside Apply, for tests that hold an apply open.
class FakeHandler final : public Handler {
 public:
  explicit FakeHandler(std::string type, std::string schema = R"({"type":"object"})")
      : type_(std::move(type)), schema_(std::move(schema)) {}

  base::Result<> Apply(std::string_view document) override;
  base::Result<std::optional<std::string>> GetActual() override;
  std::string Schema() override { return schema_; }
  std::string Type() override { return type_; }
  base::Result<> Validate(std::string_view document) override;

  void SetActual(std::optional<std::string> actual);
  void FailValidate(std::optional<std::string> text) BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    validate_error_ = std::move(text);
  }
  void FailApply(std::optional<std::string> text) BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    apply_error_ = std::move(text);
  }
  void FailGetActual(std::optional<std::string> text) BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    actual_error_ = std::move(text);
  }
  // The actual state stays as set instead of following each applied document.
  void KeepActual() BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    follow_apply_ = false;
  }
  void DuringApply(std::function<void()> hook) BELMORIC_EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    during_apply_ = std::move(hook);
  }

  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  const std::string type_;
  const std::string schema_;
  // Guards the state, the failures set and the calls; never held while the apply hook runs.
  mutable base::Mutex mu_;
  std::optional<std::string> actual_ BELMORIC_GUARDED_BY(mu_);
  bool follow_apply_ BELMORIC_GUARDED_BY(mu_) = true;
  std::optional<std::string> validate_error_ BELMORIC_GUARDED_BY(mu_);
  std::optional<std::string> apply_error_ BELMORIC_GUARDED_BY(mu_);
  std::optional<std::string> actual_error_ BELMORIC_GUARDED_BY(mu_);
  std::function<void()> during_apply_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::string> calls_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::configsync::testing
