/*
 * Turns rows and declarations into JSON through one shared writer, with WriteState wrapping the
 * two record writers in its arrays.
 */
#include "tests/fakedb/store_records.h"

#include "internal/base/base64.h"

namespace belmoric::fakedb {
namespace {

// The raw tick count, which stands for seconds in the output; a default time gives 0.
std::int64_t Seconds(configsync::UnixTime at) {
  return at.time_since_epoch().count();
}

void OmitEmpty(base::gojson::Writer& out, std::string_view key, std::string_view value) {
  if (!value.empty()) out.Key(key).String(value);
}

}  // namespace

void WriteEntry(base::gojson::Writer& out, const configsync::Entry& entry) {
  out.BeginObject().Key("config_type").String(entry.ConfigType);
  // An empty document encodes to empty base64, so the key is dropped. Versions and times are
  // written even when they are 0.
  OmitEmpty(out, "stored_config", base::EncodeBase64(entry.StoredConfig));
  out.Key("stored_version").Uint(entry.StoredVersion);
  OmitEmpty(out, "stored_hash", entry.StoredHash);
  out.Key("stored_at").Int(Seconds(entry.StoredAt));
  OmitEmpty(out, "applied_config", base::EncodeBase64(entry.AppliedConfig));
  out.Key("applied_version").Uint(entry.AppliedVersion);
  OmitEmpty(out, "applied_hash", entry.AppliedHash);
  out.Key("applied_at").Int(Seconds(entry.AppliedAt));
  out.Key("rejected_version").Uint(entry.RejectedVersion);
  out.Key("updated_at").Int(Seconds(entry.UpdatedAt));
  out.EndObject();
}

void WriteDeclaration(base::gojson::Writer& out, const configsync::Declaration& declaration) {
  // The schema goes in unquoted, as JSON. An empty one becomes null, since the key would otherwise
  // have no value.
  out.BeginObject()
      .Key("config_type")
      .String(declaration.ConfigType)
      .Key("schema")
      .Raw(declaration.Schema.empty() ? "null" : declaration.Schema)
      .Key("version")
      .String(declaration.Version);
  OmitEmpty(out, "owner_plugin", declaration.OwnerPlugin);
  // An unset time and a time of 0 both leave the key out, so the output does not tell them apart.
  if (declaration.DeclaredAt && Seconds(*declaration.DeclaredAt) != 0) {
    out.Key("declared_at").Int(Seconds(*declaration.DeclaredAt));
  }
  out.EndObject();
}

base::Result<std::string> WriteState(const std::vector<configsync::Entry>& entries,
                                     const std::vector<configsync::Declaration>& declarations) {
  base::gojson::Writer out;
  out.BeginObject().Key("entries").BeginArray();
  for (const auto& entry : entries)
    WriteEntry(out, entry);
  out.EndArray().Key("declarations").BeginArray();
  for (const auto& declaration : declarations)
    WriteDeclaration(out, declaration);
  out.EndArray().EndObject();
  // The record writers return nothing, so this is where a result is reported.
  return std::move(out).Finish();
}

}  // namespace belmoric::fakedb
