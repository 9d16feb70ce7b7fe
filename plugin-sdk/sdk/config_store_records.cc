/*
 * Reads the store's JSON replies into typed records and prepares schema text for requests. A reply
 * is parsed once into an object, then small readers copy one key each into a record and stop at
 * the first value of the wrong kind. The records keep times as plain seconds and are converted to
 * the configsync types as a last step. An error text inside a reply is data here: it is stored in
 * the response, and ConfigStore decides what it means. Compacting works on the text itself, not on
 * a parsed value.
 */
#include "plugin-sdk/sdk/config_store_records.h"

#include <fmt/format.h>

#include <limits>

#include "internal/base/base64.h"
#include "internal/base/gojson.h"

namespace belmoric::sdk {
namespace {

using Json = nlohmann::json;

base::Error WrongKind(std::string_view key, std::string_view want) {
  return base::Errorf("value of \"{}\" is not {}", key, want);
}

// Each reader leaves the target as it is for a missing key or null, as the store's own
// encoder means them.
const Json* Member(const Json& object, std::string_view key) {
  // The returned pointer refers into the object and is valid only while that object lives and is
  // not changed.
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return nullptr;
  return &*found;
}

base::Result<> ReadString(const Json& object, std::string_view key, std::string& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return {};
  if (!value->is_string()) return base::Fail(WrongKind(key, "a string"));
  out = value->get<std::string>();
  return {};
}

// The target is assigned only after decoding has succeeded, so bad base64 leaves it untouched. The
// error names the key.
base::Result<> ReadBytes(const Json& object, std::string_view key, std::string& out) {
  std::string text;
  if (auto read = ReadString(object, key, text); !read) return read;
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return base::Fail(base::Wrapf(decoded.error(), "value of \"{}\"", key));
  out = std::move(*decoded);
  return {};
}

base::Result<> ReadBool(const Json& object, std::string_view key, bool& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return {};
  if (!value->is_boolean()) return base::Fail(WrongKind(key, "a boolean"));
  out = value->get<bool>();
  return {};
}

base::Result<> ReadVersion(const Json& object, std::string_view key, std::uint64_t& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return {};
  // The test is on how the number is held, and nothing is converted: 7 passes, while -1 and 1.5
  // fail. Going through a double would round versions above 2^53.
  if (value->is_number_unsigned()) {
    out = value->get<std::uint64_t>();
    return {};
  }
  return base::Fail(WrongKind(key, "a whole number from 0 to 18446744073709551615"));
}

base::Result<> ReadSeconds(const Json& object, std::string_view key, std::int64_t& out) {
  const Json* value = Member(object, key);
  if (value == nullptr) return {};
  // is_number_integer is also true for unsigned values, so the second test singles out the signed
  // ones. Times before 1970 are accepted.
  if (value->is_number_integer() && !value->is_number_unsigned()) {
    out = value->get<std::int64_t>();
    return {};
  }
  // An unsigned value must fit the signed target: 9223372036854775807 passes, and one more is
  // refused because the cast would turn it negative.
  if (value->is_number_unsigned() &&
      value->get<std::uint64_t>() <=
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value->get<std::uint64_t>());
    return {};
  }
  return base::Fail(WrongKind(key, "a whole number of seconds within 64 bits"));
}

// One pass of the store's own decoder rules: its error texts, a byte that is not UTF-8 read as
// U+FFFD rather than failing the reply, and versions and times kept exact.
base::Result<Json> ParseReply(std::string_view reply) {
  auto decoded = base::gojson::DecodeWithExactIntegers(reply);
  if (!decoded) return base::Fail(decoded.error());
  Json parsed = std::move(*decoded);
  // A bare null counts as an object without keys, so each field keeps its default. Other kinds,
  // such as an array, are refused below.
  if (parsed.is_null()) return Json::object();
  if (!parsed.is_object()) return base::Fail(base::Error("reply is not a JSON object"));
  return parsed;
}

// Returns from the enclosing function on failure, so it works only in functions that return a
// base::Result. The name read is scoped to the if, which lets the macro be used many times in one
// body.
#define BELMORIC_READ(call) \
  if (auto read = (call); !read) return base::Fail(read.error())

// The first bad field ends the reading and the partly filled entry is dropped, so callers get a
// whole entry or an error. A missing key is no error.
base::Result<ConfigEntryDTO> ReadEntry(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error("entry is not a JSON object"));
  ConfigEntryDTO entry;
  BELMORIC_READ(ReadString(value, "config_type", entry.config_type));
  BELMORIC_READ(ReadBytes(value, "stored_config", entry.stored_config));
  BELMORIC_READ(ReadVersion(value, "stored_version", entry.stored_version));
  BELMORIC_READ(ReadString(value, "stored_hash", entry.stored_hash));
  BELMORIC_READ(ReadSeconds(value, "stored_at", entry.stored_at));
  BELMORIC_READ(ReadBytes(value, "applied_config", entry.applied_config));
  BELMORIC_READ(ReadVersion(value, "applied_version", entry.applied_version));
  BELMORIC_READ(ReadString(value, "applied_hash", entry.applied_hash));
  BELMORIC_READ(ReadSeconds(value, "applied_at", entry.applied_at));
  BELMORIC_READ(ReadVersion(value, "rejected_version", entry.rejected_version));
  BELMORIC_READ(ReadSeconds(value, "updated_at", entry.updated_at));
  return entry;
}

base::Result<ConfigDeclarationDTO> ReadDeclaration(const Json& value) {
  if (!value.is_object()) return base::Fail(base::Error("declaration is not a JSON object"));
  ConfigDeclarationDTO declaration;
  BELMORIC_READ(ReadString(value, "config_type", declaration.config_type));
  // Uses find instead of Member because null is a value here: a null schema is encoded and kept,
  // while a missing one leaves the field at its default. The text is encoded anew from the parsed
  // value, so the reply's own spacing is not preserved.
  if (auto schema = value.find("schema"); schema != value.end()) {
    auto encoded = base::gojson::Encode(*schema);
    if (!encoded) return base::Fail(encoded.error());
    declaration.schema = std::move(*encoded);
  }
  BELMORIC_READ(ReadString(value, "version", declaration.version));
  BELMORIC_READ(ReadString(value, "owner_plugin", declaration.owner_plugin));
  BELMORIC_READ(ReadSeconds(value, "declared_at", declaration.declared_at));
  return declaration;
}

// A missing or null key gives an empty list. A null inside the array is not skipped: it goes to
// read_one, and the readers used here refuse it as not being an object.
template <class T, class ReadOne>
base::Result<std::vector<T>> ReadArray(const Json& object, std::string_view key, ReadOne read_one) {
  std::vector<T> items;
  const Json* value = Member(object, key);
  if (value == nullptr) return items;
  if (!value->is_array()) return base::Fail(WrongKind(key, "an array"));
  for (const Json& item : *value) {
    auto read = read_one(item);
    if (!read) return base::Fail(read.error());
    items.push_back(std::move(*read));
  }
  return items;
}

configsync::UnixTime Seconds(std::int64_t seconds) {
  return configsync::UnixTime(std::chrono::seconds(seconds));
}

}  // namespace

// Times are converted without a special case, so a count of zero seconds becomes a time like any
// other, unlike in Declaration() below.
configsync::Entry ConfigEntryDTO::Entry() const {
  return {.ConfigType = config_type,
          .StoredConfig = stored_config,
          .StoredVersion = stored_version,
          .StoredHash = stored_hash,
          .StoredAt = Seconds(stored_at),
          .AppliedConfig = applied_config,
          .AppliedVersion = applied_version,
          .AppliedHash = applied_hash,
          .AppliedAt = Seconds(applied_at),
          .RejectedVersion = rejected_version,
          .UpdatedAt = Seconds(updated_at)};
}

configsync::Declaration ConfigDeclarationDTO::Declaration() const {
  configsync::Declaration declaration{
      .ConfigType = config_type, .Schema = schema, .Version = version, .OwnerPlugin = owner_plugin};
  // Zero stands for no recorded time, so DeclaredAt then keeps its default instead of being set to
  // the epoch.
  if (declared_at != 0) declaration.DeclaredAt = Seconds(declared_at);
  return declaration;
}

base::Result<GetConfigResponse> ReadGetConfigResponse(std::string_view reply) {
  auto json = ParseReply(reply);
  if (!json) return base::Fail(json.error());
  GetConfigResponse response;
  // A null or missing entry leaves the optional empty. The found flag is read on its own and not
  // compared with it, which is why ConfigStore::Get tests both.
  if (const Json* entry = Member(*json, "entry")) {
    auto read = ReadEntry(*entry);
    if (!read) return base::Fail(read.error());
    response.entry = std::move(*read);
  }
  BELMORIC_READ(ReadBool(*json, "found", response.found));
  BELMORIC_READ(ReadString(*json, "error", response.error));
  return response;
}

base::Result<ListConfigsResponse> ReadListConfigsResponse(std::string_view reply) {
  auto json = ParseReply(reply);
  if (!json) return base::Fail(json.error());
  ListConfigsResponse response;
  // The list is read before the error text, so a malformed entry fails the read whatever the
  // reply's error says.
  auto entries = ReadArray<ConfigEntryDTO>(*json, "entries", ReadEntry);
  if (!entries) return base::Fail(entries.error());
  response.entries = std::move(*entries);
  BELMORIC_READ(ReadString(*json, "error", response.error));
  return response;
}

base::Result<ListConfigDeclarationsResponse> ReadListConfigDeclarationsResponse(
    std::string_view reply) {
  auto json = ParseReply(reply);
  if (!json) return base::Fail(json.error());
  ListConfigDeclarationsResponse response;
  auto declarations = ReadArray<ConfigDeclarationDTO>(*json, "declarations", ReadDeclaration);
  if (!declarations) return base::Fail(declarations.error());
  response.declarations = std::move(*declarations);
  BELMORIC_READ(ReadString(*json, "error", response.error));
  return response;
}

base::Result<ConfigDeclarationsHashResponse> ReadConfigDeclarationsHashResponse(
    std::string_view reply) {
  auto json = ParseReply(reply);
  if (!json) return base::Fail(json.error());
  ConfigDeclarationsHashResponse response;
  BELMORIC_READ(ReadString(*json, "hash", response.hash));
  BELMORIC_READ(ReadString(*json, "error", response.error));
  return response;
}

// A reply with a false success flag is still a successful read; turning it into a failure is up to
// ConfigStore::mutate.
base::Result<ConfigStoreStatusResponse> ReadConfigStoreStatusResponse(std::string_view reply) {
  auto json = ParseReply(reply);
  if (!json) return base::Fail(json.error());
  ConfigStoreStatusResponse response;
  BELMORIC_READ(ReadBool(*json, "success", response.success));
  BELMORIC_READ(ReadString(*json, "error", response.error));
  return response;
}

#undef BELMORIC_READ

base::Result<std::string> CompactJson(std::string_view document) {
  if (document.empty()) return std::string("null");
  // Only the verdict is used and the decoded value is dropped. The loop below relies on it: in
  // valid JSON each string is closed and each backslash has a character after it.
  if (auto checked = base::gojson::Decode(document); !checked) return base::Fail(checked.error());
  std::string out;
  // A starting size, not a limit: dropped spaces shrink the text, while an escape turns one byte
  // into six.
  out.reserve(document.size());
  bool in_string = false;
  for (std::size_t i = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    // An escape is copied as a pair, so an escaped quote does not end the string and an escaped
    // backslash does not start another escape. Reading the next byte needs no bounds check after
    // the validation above.
    if (c == '\\') {
      out += c;
      out += document[++i];
      continue;
    }
    if (c == '"') in_string = false;
    if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u00{:02x}", static_cast<unsigned char>(c));
      continue;
    }
    // The line separators U+2028 and U+2029 are the bytes e2 80 a8 and e2 80 a9. Other characters
    // that start with e2, such as the euro sign e2 82 ac, fail the test and are copied byte by
    // byte.
    if (c == '\xe2' && i + 2 < document.size() && document[i + 1] == '\x80' &&
        (document[i + 2] == '\xa8' || document[i + 2] == '\xa9')) {
      out += document[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // Skips the two remaining bytes of the character; the loop's own increment passes the first.
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace belmoric::sdk
