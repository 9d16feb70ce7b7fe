#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::sdk {

// Hands one encoded request to the store under its method name and returns the encoded reply.
using ConfigStoreCaller =
    std::function<base::Result<std::string>(const std::string& method, const std::string& request)>;

// The client of the configuration store: each operation is one JSON request through the caller.
// Nothing is retried or logged; every failure carries the method name. Safe to use from several
// tasks as far as the caller is.
class ConfigStore final : public configsync::Store, public configsync::DeclarationStore {
 public:
  explicit ConfigStore(ConfigStoreCaller caller) : callRPC_(std::move(caller)) {}

  base::Result<> ClearStored(const std::string& config_type, std::uint64_t version) override;
  base::Result<> Delete(const std::string& config_type) override;
  base::Result<std::optional<configsync::Entry>> Get(const std::string& config_type) override;
  base::Result<std::vector<configsync::Entry>> List() override;
  base::Result<> SetApplied(const std::string& config_type, const std::string& actual,
                            std::uint64_t version, const std::string& hash,
                            std::uint64_t consumed_stored_version) override;
  base::Result<> SetRejected(const std::string& config_type, std::uint64_t version) override;
  base::Result<> SetStored(const std::string& config_type, const std::string& document,
                           std::uint64_t version, const std::string& hash) override;

  base::Result<std::string> DeclarationsHash() override;
  base::Result<> Declare(const configsync::Declaration& declaration) override;
  base::Result<> DeleteByOwner(const std::string& owner_plugin) override;
  base::Result<std::vector<configsync::Declaration>> ListDeclarations() override;

 private:
  // Sends the request that `encode` writes and returns the raw reply.
  base::Result<std::string> call(std::string_view method,
                                 const base::Result<std::string>& request) const;
  // A changing method: the exchange, then the status reply's verdict.
  base::Result<> mutate(std::string_view method, const base::Result<std::string>& request) const;

  const ConfigStoreCaller callRPC_;
};

std::shared_ptr<ConfigStore> NewConfigStoreWithCaller(ConfigStoreCaller caller);

}  // namespace belmoric::sdk
