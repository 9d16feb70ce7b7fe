/*
 * Keeps configuration rows and declarations in memory and lets tests script failures. The
 * interface operations go through Enter first, which logs the call and may answer with an injected
 * failure; in that case the operation returns before it touches any data. The test-side helpers
 * skip Enter, so seeding or inspecting rows neither shows up in the log nor uses up a failure. A
 * row has an applied part and a stored part that waits to be applied, and a stored version of 0
 * marks the waiting part as empty.
 */
#include "plugin-sdk/sdk/configsync/testing/fake_store.h"

#include <fmt/format.h>

namespace belmoric::configsync::testing {

// Takes mu_ itself, so an operation must call it before locking. The line is logged ahead of the
// failure check, so failed attempts appear in Calls() as well.
base::Result<> FakeStore::Enter(const std::string& operation, std::string line) {
  base::MutexLock lock(mu_);
  calls_.push_back(std::move(line));
  auto failure = failures_.find(operation);
  // A spent failure stays in the map with its count at 0 and no longer fires: after Fail("Get",
  // "down", 2) two Get calls fail and the third succeeds.
  if (failure == failures_.end() || failure->second.second <= 0) return {};
  --failure->second.second;
  return base::Fail(base::Error(failure->second.first));
}

base::Result<> FakeStore::ClearStored(const std::string& config_type, std::uint64_t version) {
  if (auto entered = Enter("ClearStored", fmt::format("ClearStored {} {}", config_type, version));
      !entered) {
    return entered;
  }
  base::MutexLock lock(mu_);
  auto row = rows_.find(config_type);
  // Clears only the version the caller names: if v5 was replaced by v6 in the meantime, a call for
  // 5 leaves v6 waiting. A missing row or another version still counts as success.
  if (row != rows_.end() && row->second.StoredVersion == version) {
    row->second.StoredConfig.clear();
    row->second.StoredHash.clear();
    row->second.StoredVersion = 0;
  }
  return {};
}

base::Result<> FakeStore::Delete(const std::string& config_type) {
  if (auto entered = Enter("Delete", "Delete " + config_type); !entered) return entered;
  base::MutexLock lock(mu_);
  rows_.erase(config_type);
  return {};
}

base::Result<std::optional<Entry>> FakeStore::Get(const std::string& config_type) {
  if (auto entered = Enter("Get", "Get " + config_type); !entered) {
    return base::Fail(entered.error());
  }
  base::MutexLock lock(mu_);
  auto row = rows_.find(config_type);
  // An unknown type is a successful, empty answer, distinct from the error of an injected failure.
  if (row == rows_.end()) return std::nullopt;
  return row->second;
}

base::Result<std::vector<Entry>> FakeStore::List() {
  if (auto entered = Enter("List", "List"); !entered) return base::Fail(entered.error());
  base::MutexLock lock(mu_);
  std::vector<Entry> entries;
  for (const auto& [type, entry] : rows_)
    entries.push_back(entry);
  return entries;
}

base::Result<> FakeStore::SetApplied(const std::string& config_type, const std::string& actual,
                                     std::uint64_t version, const std::string& hash,
                                     std::uint64_t consumed_stored_version) {
  if (auto entered =
          Enter("SetApplied", fmt::format("SetApplied {} {} {} {} {}", config_type, actual, version,
                                          hash, consumed_stored_version));
      !entered) {
    return entered;
  }
  base::MutexLock lock(mu_);
  // Creates the row on first use; in an existing row the stored and rejected fields keep their
  // values unless the check below clears the stored ones.
  Entry& row = rows_[config_type];
  row.ConfigType = config_type;
  row.AppliedConfig = actual;
  row.AppliedVersion = version;
  row.AppliedHash = hash;
  // Applying a waiting document also empties its slot, in the same locked step. With v5 waiting, a
  // consumed version of 5 clears it, while 4 leaves it; 0 means that nothing was consumed.
  if (consumed_stored_version != 0 && row.StoredVersion == consumed_stored_version) {
    row.StoredConfig.clear();
    row.StoredHash.clear();
    row.StoredVersion = 0;
  }
  return {};
}

base::Result<> FakeStore::SetRejected(const std::string& config_type, std::uint64_t version) {
  if (auto entered = Enter("SetRejected", fmt::format("SetRejected {} {}", config_type, version));
      !entered) {
    return entered;
  }
  base::MutexLock lock(mu_);
  rows_[config_type].RejectedVersion = version;
  return {};
}

base::Result<> FakeStore::SetStored(const std::string& config_type, const std::string& document,
                                    std::uint64_t version, const std::string& hash) {
  if (auto entered = Enter(
          "SetStored", fmt::format("SetStored {} {} {} {}", config_type, document, version, hash));
      !entered) {
    return entered;
  }
  base::MutexLock lock(mu_);
  // Only the waiting part changes, so the applied document stays readable beside it; an earlier
  // waiting document is overwritten, whatever its version.
  Entry& row = rows_[config_type];
  row.ConfigType = config_type;
  row.StoredConfig = document;
  row.StoredVersion = version;
  row.StoredHash = hash;
  return {};
}

base::Result<std::string> FakeStore::DeclarationsHash() {
  if (auto entered = Enter("DeclarationsHash", "DeclarationsHash"); !entered) {
    return base::Fail(entered.error());
  }
  return std::string("declarations");
}

base::Result<> FakeStore::Declare(const Declaration& declaration) {
  if (auto entered = Enter("Declare", fmt::format("Declare {} {} {}", declaration.ConfigType,
                                                  declaration.Schema, declaration.Version));
      !entered) {
    return entered;
  }
  base::MutexLock lock(mu_);
  // Appended without a lookup, so declaring a type twice lists it twice, in call order.
  declarations_.push_back(declaration);
  return {};
}

base::Result<> FakeStore::DeleteByOwner(const std::string& owner_plugin) {
  return Enter("DeleteByOwner", "DeleteByOwner " + owner_plugin);
}

base::Result<std::vector<Declaration>> FakeStore::ListDeclarations() {
  if (auto entered = Enter("ListDeclarations", "ListDeclarations"); !entered) {
    return base::Fail(entered.error());
  }
  base::MutexLock lock(mu_);
  return declarations_;
}

void FakeStore::PutRow(Entry entry) {
  base::MutexLock lock(mu_);
  // std::move is only a cast here, so the key is read before the assignment moves the entry's
  // contents.
  rows_[entry.ConfigType] = std::move(entry);
}

std::optional<Entry> FakeStore::Row(const std::string& config_type) const {
  base::MutexLock lock(mu_);
  auto row = rows_.find(config_type);
  if (row == rows_.end()) return std::nullopt;
  return row->second;
}

void FakeStore::Fail(const std::string& operation, std::string text, int times) {
  base::MutexLock lock(mu_);
  // Replaces an earlier failure of the same operation, count included; a count of 0 switches it
  // off.
  failures_[operation] = {std::move(text), times};
}

std::vector<std::string> FakeStore::Calls() const {
  base::MutexLock lock(mu_);
  return calls_;
}

void FakeStore::ClearCalls() {
  base::MutexLock lock(mu_);
  calls_.clear();
}

}  // namespace belmoric::configsync::testing
