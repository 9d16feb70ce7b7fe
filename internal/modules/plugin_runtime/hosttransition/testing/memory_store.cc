/*
 * Keeps the last receipt stored for each transition and, beside it, the revisions stored so far,
 * all under one mutex. Put checks for a failure that is due before it touches either map, so a Put
 * that fails leaves only its count behind.
 */
#include "internal/modules/plugin_runtime/hosttransition/testing/memory_store.h"

namespace belmoric::plugin_runtime::testing {

base::Result<std::optional<actions::v1::HostTransitionReceipt>> MemoryStore::Get(
    const std::string& transition_id) {
  base::MutexLock lock(mu_);
  auto found = receipts_.find(transition_id);
  if (found == receipts_.end()) return std::nullopt;
  return found->second;
}

base::Result<> MemoryStore::Put(const actions::v1::HostTransitionReceipt& receipt) {
  base::MutexLock lock(mu_);
  ++puts_;
  if (fail_at_ && puts_ == *fail_at_) {
    fail_at_.reset();
    return base::Fail(*failure_);
  }
  receipts_[receipt.identity().transition_id()] = receipt;
  revisions_[receipt.identity().transition_id()].push_back(receipt.revision());
  return {};
}

void MemoryStore::FailPut(int n, base::Error err) {
  base::MutexLock lock(mu_);
  // Counted from the Puts so far: after 3 of them, n = 1 gives 4, the very next one.
  fail_at_ = puts_ + n;
  failure_ = std::move(err);
}

int MemoryStore::Puts() const {
  base::MutexLock lock(mu_);
  return puts_;
}

std::vector<std::uint64_t> MemoryStore::Revisions(const std::string& transition_id) const {
  base::MutexLock lock(mu_);
  auto found = revisions_.find(transition_id);
  return found == revisions_.end() ? std::vector<std::uint64_t>{} : found->second;
}

}  // namespace belmoric::plugin_runtime::testing
