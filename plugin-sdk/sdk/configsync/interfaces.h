#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// What the configuration-sync engine knows of its surroundings: the owner of a configuration type,
// the bus that carries pushes and acknowledgements, and the configuration store with its rows and
// declarations.
namespace belmoric::configsync {

// Store times are whole seconds since the Unix epoch: the store sends nothing finer, and a
// second-resolution clock cannot overflow on any value a store may send.
using UnixTime = std::chrono::sys_seconds;

// The owner of one configuration type. The engine calls Validate, Apply and GetActual of one type
// one at a time; Schema may also be called alongside them.
class Handler {
 public:
  virtual ~Handler() = default;

  // Makes the document the owner's configuration.
  virtual base::Result<> Apply(std::string_view document) = 0;
  // The owner's current configuration as a JSON document; nothing (without an error) means the
  // owner has none to give, which the engine treats as a failure.
  virtual base::Result<std::optional<std::string>> GetActual() = 0;
  // The JSON Schema of the type.
  virtual std::string Schema() = 0;
  // The configuration type; never empty.
  virtual std::string Type() = 0;
  // Refuses a document without changing anything.
  virtual base::Result<> Validate(std::string_view document) = 0;
};

// Called once per message with its topic and payload, on a task of the bus implementation.
using Receiver = std::function<void(const std::string& topic, const std::string& payload)>;
// Called on the same task, before the next message that the receiver gets, when the bus has
// dropped `count` older messages of the subscription that came faster than they were taken.
using DropReceiver = std::function<void(std::uint64_t count)>;

class Bus {
 public:
  virtual ~Bus() = default;

  virtual base::Result<> Publish(const std::string& exchange, const std::string& topic,
                                 const std::string& payload,
                                 const std::map<std::string, std::string>& metadata) = 0;
  // `on_dropped` may be empty.
  virtual base::Result<> Subscribe(const std::string& exchange, const std::string& topic,
                                   Receiver receiver, DropReceiver on_dropped) = 0;
};

// One row of the configuration store. A version of 0 marks an empty slot.
struct Entry {
  std::string ConfigType{};
  std::string StoredConfig{};
  std::uint64_t StoredVersion = 0;
  std::string StoredHash{};
  UnixTime StoredAt{};
  std::string AppliedConfig{};
  std::uint64_t AppliedVersion = 0;
  std::string AppliedHash{};
  UnixTime AppliedAt{};
  std::uint64_t RejectedVersion = 0;
  UnixTime UpdatedAt{};

  bool operator==(const Entry&) const = default;
};

// What an owner declares about its type. Schema is raw JSON; DeclaredAt is filled by the store.
struct Declaration {
  std::string ConfigType{};
  std::string Schema{};
  std::string Version{};
  std::string OwnerPlugin{};
  std::optional<UnixTime> DeclaredAt{};

  bool operator==(const Declaration&) const = default;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Result<> ClearStored(const std::string& config_type, std::uint64_t version) = 0;
  virtual base::Result<> Delete(const std::string& config_type) = 0;
  // Nothing when the store has no row for the type.
  virtual base::Result<std::optional<Entry>> Get(const std::string& config_type) = 0;
  virtual base::Result<std::vector<Entry>> List() = 0;
  virtual base::Result<> SetApplied(const std::string& config_type, const std::string& actual,
                                    std::uint64_t version, const std::string& hash,
                                    std::uint64_t consumed_stored_version) = 0;
  virtual base::Result<> SetRejected(const std::string& config_type, std::uint64_t version) = 0;
  virtual base::Result<> SetStored(const std::string& config_type, const std::string& document,
                                   std::uint64_t version, const std::string& hash) = 0;
};

class DeclarationStore {
 public:
  virtual ~DeclarationStore() = default;

  virtual base::Result<std::string> DeclarationsHash() = 0;
  virtual base::Result<> Declare(const Declaration& declaration) = 0;
  virtual base::Result<> DeleteByOwner(const std::string& owner_plugin) = 0;
  virtual base::Result<std::vector<Declaration>> ListDeclarations() = 0;
};

}  // namespace belmoric::configsync
