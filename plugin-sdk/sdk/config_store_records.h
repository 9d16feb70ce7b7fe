#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

// The records that the configuration store exchanges: rows and declarations as the store sends
// them, and the readers of its replies. Replies are read strictly: a known key of the wrong kind
// (a negative or fractional version, a time beyond 64 bits, a string where bytes are due that is
// no padded base64) fails the whole reply; unknown keys are ignored, missing keys read as empty.
namespace belmoric::sdk {

struct ConfigEntryDTO {
  std::string config_type{};
  std::string stored_config{};
  std::uint64_t stored_version = 0;
  std::string stored_hash{};
  std::int64_t stored_at = 0;
  std::string applied_config{};
  std::uint64_t applied_version = 0;
  std::string applied_hash{};
  std::int64_t applied_at = 0;
  std::uint64_t rejected_version = 0;
  std::int64_t updated_at = 0;

  // Times become that many whole seconds after the Unix epoch (0 is the epoch itself).
  configsync::Entry Entry() const;
};

struct ConfigDeclarationDTO {
  std::string config_type{};
  std::string schema{};  // JSON text
  std::string version{};
  std::string owner_plugin{};
  std::int64_t declared_at = 0;

  // A declared_at of 0 gives no time.
  configsync::Declaration Declaration() const;
};

struct GetConfigResponse {
  std::optional<ConfigEntryDTO> entry;
  bool found = false;
  std::string error;
};
struct ListConfigsResponse {
  std::vector<ConfigEntryDTO> entries;
  std::string error;
};
struct ListConfigDeclarationsResponse {
  std::vector<ConfigDeclarationDTO> declarations;
  std::string error;
};
struct ConfigDeclarationsHashResponse {
  std::string hash;
  std::string error;
};
struct ConfigStoreStatusResponse {
  bool success = false;
  std::string error;
};

base::Result<GetConfigResponse> ReadGetConfigResponse(std::string_view reply);
base::Result<ListConfigsResponse> ReadListConfigsResponse(std::string_view reply);
base::Result<ListConfigDeclarationsResponse> ReadListConfigDeclarationsResponse(
    std::string_view reply);
base::Result<ConfigDeclarationsHashResponse> ReadConfigDeclarationsHashResponse(
    std::string_view reply);
base::Result<ConfigStoreStatusResponse> ReadConfigStoreStatusResponse(std::string_view reply);

// A JSON document without insignificant white space, its members and numbers as written, with
// "<", ">", "&", U+2028 and U+2029 inside strings escaped as the writer does elsewhere; an empty
// text is null. Fails when the text is no JSON document.
base::Result<std::string> CompactJson(std::string_view document);

}  // namespace belmoric::sdk
