#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  void FailValidate(std::optional<std::string> text) { Set(validate_error_, std::move(text)); }
  void FailApply(std::optional<std::string> text) { Set(apply_error_, std::move(text)); }
  void FailGetActual(std::optional<std::string> text) { Set(actual_error_, std::move(text)); }
  // The actual state stays as set instead of following each applied document.
  void KeepActual() {
    std::lock_guard lock(mu_);
    follow_apply_ = false;
  }
  void DuringApply(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    during_apply_ = std::move(hook);
  }

  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  void Set(std::optional<std::string>& slot, std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    slot = std::move(text);
  }

  const std::string type_;
  const std::string schema_;
  mutable std::mutex mu_;
  std::optional<std::string> actual_;
  bool follow_apply_ = true;
  std::optional<std::string> validate_error_, apply_error_, actual_error_;
  std::function<void()> during_apply_;
  std::vector<std::string> calls_;
};

}  // namespace belmoric::configsync::testing
