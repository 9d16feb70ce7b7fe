#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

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
  mutable std::mutex mu_;
  std::map<std::string, actions::v1::HostTransitionReceipt> receipts_;
  std::map<std::string, std::vector<std::uint64_t>> revisions_;
  int puts_ = 0;
  std::optional<int> fail_at_;
  std::optional<base::Error> failure_;
};

}  // namespace belmoric::plugin_runtime::testing
