#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"

namespace belmoric::scheduler::testing {

// A stand-in for the "database" plugin's key-value store on the bus: one stored value, every
// "set" recorded, and the sets from a given one on held until released.
class FakeKV {
 public:
  static constexpr std::chrono::seconds kWaitLimit{10};

  base::Result<> Serve(core::MessageBus& bus);

  void SetStored(std::string value);
  void FailGet(std::string text);
  // Every set fails with `text` (none when empty); it is recorded all the same.
  void FailSets(std::string text);
  // The `nth` set (counted from 1) and every later one wait for Release.
  void HoldSetsFrom(std::size_t nth);
  // Only the `nth` set waits for Release; the others are answered while it waits.
  void HoldOnlySet(std::size_t nth);
  void Release();

  std::vector<std::string> Sets() const;
  // The value of the last set to complete.
  std::string Stored() const;
  // Waits in real time (a guard only) until `count` sets have arrived.
  bool WaitForSets(std::size_t count) const { return WaitForSets(count, kWaitLimit); }
  bool WaitForSets(std::size_t count, std::chrono::nanoseconds limit) const;
  // Waits in real time until `count` sets are held.
  bool WaitForHeld(std::size_t count) const;

 private:
  core::RpcReply Handle(const std::string& method, const core::Metadata& metadata);

  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::string stored_ BELMORIC_GUARDED_BY(mu_);
  std::string get_error_ BELMORIC_GUARDED_BY(mu_);
  std::string set_error_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::string> sets_ BELMORIC_GUARDED_BY(mu_);
  std::size_t hold_from_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool hold_one_ BELMORIC_GUARDED_BY(mu_) = false;
  std::size_t held_ BELMORIC_GUARDED_BY(mu_) = 0;
  bool released_ BELMORIC_GUARDED_BY(mu_) = false;
};

}  // namespace belmoric::scheduler::testing
