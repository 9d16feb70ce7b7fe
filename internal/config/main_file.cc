/*
 * Reads the line-based main file into its layer of the settings store, and supplies the key names,
 * value texts and key checks for its `key = value` form. A load runs from loadMainConfigFile
 * through loadINIConfig to parseAndMapKeyValueFile, which collects all pairs before the first one
 * is stored. Two fixed maps translate between the short names in the file and the store's names,
 * one for each direction.
 */
#include "internal/config/main_file.h"

#include "internal/base/file_system.h"
#include "internal/base/format_v.h"
#include "internal/base/go_float.h"
#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/os_error.h"
#include "internal/config/file_io.h"
#include "internal/config/text.h"
#include "internal/config/unquote.h"

namespace belmoric::config {

const std::map<std::string, std::string, std::less<>>& getDefaulConfigKeyMap() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"UEM_HOST", "api_gateway.UEM_HOST"},
      {"UEM_DEPLOYMENT_KEY", "api_gateway.UEM_DEPLOYMENT_KEY"},
  };
  return aliases;
}

// The keys here are lower case because fileKeyForStoreKey lowers its argument before the lookup;
// an entry with capitals would never be found.
const std::map<std::string, std::string, std::less<>>& getStoreToFileKeyMap() {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"api_gateway.uem_host", "UEM_HOST"},
      {"api_gateway.uem_deployment_key", "UEM_DEPLOYMENT_KEY"},
  };
  return keys;
}

base::Result<std::vector<std::pair<std::string, std::string>>> parseAndMapKeyValueFile(
    const std::string& path, const std::map<std::string, std::string, std::less<>>& aliases,
    std::vector<std::size_t>* without_equals) {
  auto file = OpenForReading(path);
  if (!file) return base::Fail(file.error());
  auto text = base::ReadAll(file->fd.get(), path);
  if (!text) return base::Fail(text.error());
  auto lines = ScanLines(*text);
  if (!lines) return base::Fail(lines.error());

  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t number = 0;
  for (std::string_view raw : *lines) {
    // Counted before any line is skipped, so the numbers match what an editor shows, blank lines
    // and comments included.
    ++number;
    std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first "=" separates: "a = b=c" gives the key "a" and the value "b=c". A "#" further
    // along the line is part of the value, since comments are recognised only at the start of a
    // line.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      if (without_equals) without_equals->push_back(number);
      continue;
    }
    std::string key(base::TrimSpace(line.substr(0, eq)));
    if (auto alias = aliases.find(key); alias != aliases.end()) key = alias->second;
    pairs.emplace_back(std::move(key), std::string(base::TrimSpace(line.substr(eq + 1))));
  }
  return pairs;
}

base::Result<> loadINIConfig(const std::string& path, KeyStore& store,
                             std::vector<std::size_t>* without_equals) {
  // The whole file is parsed before anything is stored, so a read error leaves the store as it
  // was.
  auto pairs = parseAndMapKeyValueFile(path, getDefaulConfigKeyMap(), without_equals);
  if (!pairs) {
    return base::Fail(base::Wrapf(pairs.error(), "failed to parse config file '{}' as INI", path));
  }
  // Applied in line order, so that a later line for the same key wins also where two lines
  // differ only in the case of the key.
  for (auto& [key, text] : *pairs) {
    // Text that is not a quoted literal is no error here; it is stored as written.
    Value value = UnquoteLiteral(text).value_or(text);
    store.Put(Layer::kMainFile, key, value);
  }
  return {};
}

base::Result<> loadMainConfigFile(const std::string& path, KeyStore& store,
                                  std::vector<std::size_t>* without_equals) {
  auto mode = PermissionBits(path);
  // Only a missing file is answered here, with its error unwrapped so that callers can test for
  // it. Any other failure goes on to loadINIConfig, whose own attempt to open the file reports it
  // with the path.
  if (!mode && base::Is(mode.error(), base::ErrNotExist)) return base::Fail(mode.error());
  return loadINIConfig(path, store, without_equals);
}

std::string fileKeyForStoreKey(std::string_view store_key) {
  std::string lowered = ToLower(store_key);
  const auto& keys = getStoreToFileKeyMap();
  if (auto it = keys.find(lowered); it != keys.end()) return it->second;
  return lowered;
}

std::string formatConfigValue(const std::optional<Value>& value) {
  if (!value) return "";
  if (value->is_number_float()) return base::FormatFloatF(value->get<double>());
  return base::FormatV(*value);
}

base::Result<> validateConfigKey(std::string_view key) {
  // Must come first, as lowered.front() below needs at least one character.
  if (key.empty()) return base::Fail(base::Error("empty config key"));
  const std::string lowered = ToLower(key);
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char c = lowered[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) {
      // The message quotes the key as given, but takes the bad character from the lowered copy.
      // The whole rest of the text is passed on so that a character of several bytes can be shown
      // complete.
      return base::Fail(base::Errorf("invalid config key {}: contains invalid character {}",
                                     base::GoQuote(key),
                                     QuoteFirstRune(std::string_view(lowered).substr(i))));
    }
  }
  // After the loop only a digit, "." or "_" can still be wrong in first place, as in "1abc".
  if (lowered.front() < 'a' || lowered.front() > 'z') {
    return base::Fail(base::Errorf("invalid config key {}: must start with a lowercase letter",
                                   base::GoQuote(key)));
  }
  return {};
}

}  // namespace belmoric::config
