#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::configsync::testing {

// A configuration store in memory that records each call as one line, e.g.
// "SetApplied agent.x {"a":1} 3 <hash> 3", and fails an operation (by its name) the next `times`
// calls with the given text.
class FakeStore final : public Store, public DeclarationStore {
 public:
  base::Result<> ClearStored(const std::string& config_type, std::uint64_t version) override;
  base::Result<> Delete(const std::string& config_type) override;
  base::Result<std::optional<Entry>> Get(const std::string& config_type) override;
  base::Result<std::vector<Entry>> List() override;
  base::Result<> SetApplied(const std::string& config_type, const std::string& actual,
                            std::uint64_t version, const std::string& hash,
                            std::uint64_t consumed_stored_version) override;
  base::Result<> SetRejected(const std::string& config_type, std::uint64_t version) override;
  base::Result<> SetStored(const std::string& config_type, const std::string& document,
                           std::uint64_t version, const std::string& hash) override;

  base::Result<std::string> DeclarationsHash() override;
  base::Result<> Declare(const Declaration& declaration) override;
  base::Result<> DeleteByOwner(const std::string& owner_plugin) override;
  base::Result<std::vector<Declaration>> ListDeclarations() override;

  void PutRow(Entry entry);
  std::optional<Entry> Row(const std::string& config_type) const;
  void Fail(const std::string& operation, std::string text, int times = 1'000'000);
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  // Records the call; the injected failure when one is due.
  base::Result<> Enter(const std::string& operation, std::string line) BELMORIC_EXCLUDES(mu_);

  mutable base::Mutex mu_;
  std::map<std::string, Entry> rows_ BELMORIC_GUARDED_BY(mu_);
  std::vector<Declaration> declarations_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, int>> failures_ BELMORIC_GUARDED_BY(mu_);
  std::vector<std::string> calls_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::configsync::testing
