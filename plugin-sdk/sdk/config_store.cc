/*
 * Turns each configuration store operation into one JSON request, sends it through the caller and
 * turns the reply into a result. Changing operations go through mutate, which reads a status
 * reply; reading operations use call directly and decode a reply type of their own. Failures are
 * told apart by their text: building the request, the exchange, decoding the reply, or an error
 * the store reports. The only member is the constant caller, so no operation depends on an earlier
 * one having run in this object.
 */
#include "plugin-sdk/sdk/config_store.h"

#include "internal/base/base64.h"
#include "internal/base/gojson.h"
#include "plugin-sdk/sdk/config_store_records.h"

namespace belmoric::sdk {
namespace {

using base::gojson::Writer;

// The key is a parameter because deletion by type and deletion by owner send the same shape under
// different names. A failed encoding is returned as it is and gets its method name in call.
base::Result<std::string> TypeOnly(std::string_view key, const std::string& value) {
  return std::move(Writer().BeginObject().Key(key).String(value).EndObject()).Finish();
}

// Clearing a stored configuration and rejecting one send the same body; the method name alone
// tells the store which is meant.
base::Result<std::string> TypeAndVersion(const std::string& config_type, std::uint64_t version) {
  return std::move(Writer()
                       .BeginObject()
                       .Key("config_type")
                       .String(config_type)
                       .Key("version")
                       .Uint(version)
                       .EndObject())
      .Finish();
}

// The request of methods without parameters is an empty object, not an empty text. It is held as a
// result so that it fits the parameter of call.
const base::Result<std::string> kNoParameters = std::string("{}");

// Passes a successful read through and puts the method name on a failed one, as in "decode
// get_config response". It covers replies that cannot be read; an error reported inside a readable
// reply is left to the operations.
template <class T>
base::Result<T> Decoded(std::string_view method, base::Result<T> read) {
  if (!read) return base::Fail(base::Wrapf(read.error(), "decode {} response", method));
  return read;
}

}  // namespace

std::shared_ptr<ConfigStore> NewConfigStoreWithCaller(ConfigStoreCaller caller) {
  return std::make_shared<ConfigStore>(std::move(caller));
}

// Takes the request as a result, so operations can pass their encoding on unchecked. A failed
// encoding returns here and the caller is not invoked. The prefix shows the stage: "marshal
// delete_config request" means nothing was sent, "delete_config RPC" means the exchange failed.
base::Result<std::string> ConfigStore::call(std::string_view method,
                                            const base::Result<std::string>& request) const {
  if (!request) return base::Fail(base::Wrapf(request.error(), "marshal {} request", method));
  auto reply = callRPC_(std::string(method), *request);
  if (!reply) return base::Fail(base::Wrapf(reply.error(), "{} RPC", method));
  return reply;
}

// Success needs three things in turn: the exchange worked, the reply could be read, and its
// success flag is true.
base::Result<> ConfigStore::mutate(std::string_view method,
                                   const base::Result<std::string>& request) const {
  auto reply = call(method, request);
  // The error already has the method name from call, so it is passed on without another prefix.
  if (!reply) return base::Fail(reply.error());
  auto status = Decoded(method, ReadConfigStoreStatusResponse(*reply));
  if (!status) return base::Fail(status.error());
  // The flag decides, not the error text: an error text beside a true flag is ignored. With a
  // false flag the text is added, as in "delete_config failed: busy".
  if (!status->success) return base::Fail(base::Errorf("{} failed: {}", method, status->error));
  return {};
}

base::Result<> ConfigStore::ClearStored(const std::string& config_type, std::uint64_t version) {
  return mutate("clear_stored_config", TypeAndVersion(config_type, version));
}

base::Result<> ConfigStore::Delete(const std::string& config_type) {
  return mutate("delete_config", TypeOnly("config_type", config_type));
}

// An absent configuration is a successful result holding nothing, so callers must check both the
// result and the optional inside it.
base::Result<std::optional<configsync::Entry>> ConfigStore::Get(const std::string& config_type) {
  auto reply = call("get_config", TypeOnly("config_type", config_type));
  if (!reply) return base::Fail(reply.error());
  auto response = Decoded("get_config", ReadGetConfigResponse(*reply));
  if (!response) return base::Fail(response.error());
  // Tested before the found flag, so that a failed lookup is not reported as an absent
  // configuration.
  if (!response->error.empty()) {
    return base::Fail(base::Errorf("get_config for {}: {}", config_type, response->error));
  }
  // Both tests are needed: a reply can say found and still have a null or missing entry, and the
  // next line dereferences it.
  if (!response->found || !response->entry) return std::nullopt;
  return response->entry->Entry();
}

// Keeps the order of the reply. It is all or nothing: one entry that cannot be read fails the
// whole list in the decoding step.
base::Result<std::vector<configsync::Entry>> ConfigStore::List() {
  auto reply = call("list_configs", kNoParameters);
  if (!reply) return base::Fail(reply.error());
  auto response = Decoded("list_configs", ReadListConfigsResponse(*reply));
  if (!response) return base::Fail(response.error());
  if (!response->error.empty()) {
    return base::Fail(base::Errorf("list_configs: {}", response->error));
  }
  std::vector<configsync::Entry> entries;
  for (const auto& entry : response->entries)
    entries.push_back(entry.Entry());
  return entries;
}

// The document is sent as base64 because a JSON string cannot carry arbitrary bytes. The hash is
// passed on as given and is not computed from the document here, so the caller must keep the two
// in step. The consumed version is written even when it is zero.
base::Result<> ConfigStore::SetApplied(const std::string& config_type, const std::string& actual,
                                       std::uint64_t version, const std::string& hash,
                                       std::uint64_t consumed_stored_version) {
  return mutate("set_applied_config", std::move(Writer()
                                                    .BeginObject()
                                                    .Key("config_type")
                                                    .String(config_type)
                                                    .Key("actual")
                                                    .String(base::EncodeBase64(actual))
                                                    .Key("version")
                                                    .Uint(version)
                                                    .Key("hash")
                                                    .String(hash)
                                                    .Key("consumed_stored_version")
                                                    .Uint(consumed_stored_version)
                                                    .EndObject())
                                          .Finish());
}

base::Result<> ConfigStore::SetRejected(const std::string& config_type, std::uint64_t version) {
  return mutate("set_rejected_config", TypeAndVersion(config_type, version));
}

// The document goes under the key "config", in base64 like the applied one. The version and hash
// are the caller's; nothing here checks them against the document.
base::Result<> ConfigStore::SetStored(const std::string& config_type, const std::string& document,
                                      std::uint64_t version, const std::string& hash) {
  return mutate("set_stored_config", std::move(Writer()
                                                   .BeginObject()
                                                   .Key("config_type")
                                                   .String(config_type)
                                                   .Key("config")
                                                   .String(base::EncodeBase64(document))
                                                   .Key("version")
                                                   .Uint(version)
                                                   .Key("hash")
                                                   .String(hash)
                                                   .EndObject())
                                         .Finish());
}

// Returns the hash exactly as the store sent it; it is not recomputed from the declarations.
base::Result<std::string> ConfigStore::DeclarationsHash() {
  auto reply = call("config_declarations_hash", kNoParameters);
  if (!reply) return base::Fail(reply.error());
  auto response = Decoded("config_declarations_hash", ReadConfigDeclarationsHashResponse(*reply));
  if (!response) return base::Fail(response.error());
  if (!response->error.empty()) {
    return base::Fail(base::Errorf("config_declarations_hash: {}", response->error));
  }
  return response->hash;
}

// The schema is put into the request as raw JSON, not as a quoted string, so it must be valid JSON
// first; CompactJson checks that. An empty schema is sent as null. The declaration's owner is not
// part of the request.
base::Result<> ConfigStore::Declare(const configsync::Declaration& declaration) {
  auto schema = CompactJson(declaration.Schema);
  // A bad schema becomes a failed request, so it is reported by call as "marshal
  // declare_config_type request" and nothing is sent.
  base::Result<std::string> request = schema
                                          ? std::move(Writer()
                                                          .BeginObject()
                                                          .Key("config_type")
                                                          .String(declaration.ConfigType)
                                                          .Key("schema")
                                                          .Raw(*schema)
                                                          .Key("version")
                                                          .String(declaration.Version)
                                                          .EndObject())
                                                .Finish()
                                          : base::Result<std::string>(base::Fail(schema.error()));
  return mutate("declare_config_type", request);
}

base::Result<> ConfigStore::DeleteByOwner(const std::string& owner_plugin) {
  return mutate("delete_configs_by_owner", TypeOnly("owner_plugin", owner_plugin));
}

// Here the owner and the time of declaration come back from the store, although Declare sends
// neither.
base::Result<std::vector<configsync::Declaration>> ConfigStore::ListDeclarations() {
  auto reply = call("list_config_declarations", kNoParameters);
  if (!reply) return base::Fail(reply.error());
  auto response = Decoded("list_config_declarations", ReadListConfigDeclarationsResponse(*reply));
  if (!response) return base::Fail(response.error());
  if (!response->error.empty()) {
    return base::Fail(base::Errorf("list_config_declarations: {}", response->error));
  }
  std::vector<configsync::Declaration> declarations;
  for (const auto& declaration : response->declarations) {
    declarations.push_back(declaration.Declaration());
  }
  return declarations;
}

}  // namespace belmoric::sdk
