#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/modules/plugin_runtime/hosttransition/host_transition_store.h"

namespace belmoric::plugin_runtime::testing {

// Receipts kept in memory, each Put counted, with a Put that fails on call: FailPut(n, err)
// makes the n-th Put from now fail with `err` and store nothing.
class MemoryStore final : public hostTransitionStore {
 public:
  base::Result<std::optional<actions::v1::HostTransitionReceipt>> Get(
      const std::string& transition_id) override;
  base::Result<> Put(const actions::v1::HostTransitionReceipt& receipt) override;

  void FailPut(int n, base::Error err);
  int Puts() const;
  // The revisions stored for one transition, in the order of the Puts.
  std::vector<std::uint64_t> Revisions(const std::string& transition_id) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, actions::v1::HostTransitionReceipt> receipts_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::uint64_t>> revisions_ BELMORIC_GUARDED_BY(mu_);
  int puts_ BELMORIC_GUARDED_BY(mu_) = 0;
  std::optional<int> fail_at_ BELMORIC_GUARDED_BY(mu_);
  std::optional<base::Error> failure_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_runtime::testing
