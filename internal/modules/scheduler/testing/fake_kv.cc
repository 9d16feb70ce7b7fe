/*
 * Answers "get" and "set" calls for a single scheduler key from memory, with failures and delays
 * that a test sets up beforehand. Calls from the bus arrive in Handle, while the test steers and
 * observes through the other methods. Both sides share state under mu_, and changed_ signals
 * arrivals, holds and the release alike.
 */
#include "internal/modules/scheduler/testing/fake_kv.h"

#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"

namespace belmoric::scheduler::testing {

namespace {

core::RpcReply Failed(std::string text) {
  core::RpcReply reply;
  reply.error = base::Error(std::move(text));
  return reply;
}

}  // namespace

base::Result<> FakeKV::Serve(core::MessageBus& bus) {
  // The handler captures this, so the object must outlive every call the bus can still deliver.
  return bus.Serve(std::string(core::kDatabaseKvExchange),
                   [this](const std::string&, const std::string& method, const std::string&,
                          const core::Metadata& metadata,
                          const std::string&) { return Handle(method, metadata); });
}

core::RpcReply FakeKV::Handle(const std::string& method, const core::Metadata& metadata) {
  auto field = [&](const std::string& key) {
    auto found = metadata.find(key);
    return found == metadata.end() ? std::string() : found->second;
  };
  if (field("namespace") != "scheduler" || field("key") != "runtime-state") {
    return Failed("unknown key");
  }
  base::MutexLock lock(mu_);
  if (method == "get") {
    if (!get_error_.empty()) return Failed(get_error_);
    core::RpcReply reply;
    reply.payload = stored_;
    return reply;
  }
  if (method != "set") return Failed("unknown method");
  // Recorded under the same lock as the check below, so sets_.size() there is this set's own
  // number.
  sets_.push_back(field("value"));
  changed_.NotifyAll();
  // Recorded, so that a test can wait for it, but not kept.
  if (!set_error_.empty()) return Failed(set_error_);
  // With hold_from_ at 2, the third set is held too unless hold_one_ is set; 0 holds none.
  const bool held = hold_one_ ? sets_.size() == hold_from_ : sets_.size() >= hold_from_;
  if (hold_from_ != 0 && held) {
    ++held_;
    changed_.NotifyAll();
    changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return released_; });
    --held_;
  }
  // Written only after the hold, so a held first set, once released, overwrites what a second one
  // stored meanwhile.
  stored_ = field("value");
  return {};
}

void FakeKV::SetStored(std::string value) {
  base::MutexLock lock(mu_);
  stored_ = std::move(value);
}

void FakeKV::FailGet(std::string text) {
  base::MutexLock lock(mu_);
  get_error_ = std::move(text);
}

void FakeKV::FailSets(std::string text) {
  base::MutexLock lock(mu_);
  set_error_ = std::move(text);
}

void FakeKV::HoldSetsFrom(std::size_t nth) {
  base::MutexLock lock(mu_);
  hold_from_ = nth;
  hold_one_ = false;
}

void FakeKV::HoldOnlySet(std::size_t nth) {
  base::MutexLock lock(mu_);
  // Counts from the first set ever recorded: after three sets, 1 matches nothing more.
  hold_from_ = nth;
  hold_one_ = true;
}

void FakeKV::Release() {
  base::MutexLock lock(mu_);
  // Stays true, so sets arriving afterwards pass the hold without waiting.
  released_ = true;
  changed_.NotifyAll();
}

std::vector<std::string> FakeKV::Sets() const {
  base::MutexLock lock(mu_);
  return sets_;
}

std::string FakeKV::Stored() const {
  base::MutexLock lock(mu_);
  return stored_;
}

bool FakeKV::WaitForSets(std::size_t count, std::chrono::nanoseconds limit) const {
  base::MutexLock lock(mu_);
  return base::testing::WaitBounded(changed_, mu_, limit,
                                    [&]() BELMORIC_REQUIRES(mu_) { return sets_.size() >= count; });
}

// held_ falls again as sets resume, so wait here before calling Release.
bool FakeKV::WaitForHeld(std::size_t count) const {
  base::MutexLock lock(mu_);
  return base::testing::WaitBounded(changed_, mu_, kWaitLimit,
                                    [&]() BELMORIC_REQUIRES(mu_) { return held_ >= count; });
}

}  // namespace belmoric::scheduler::testing
