// The three writers of the settings files. Each edits the file's text line by line, keeps the
// lines it does not touch as they are and replaces the file in one rename.

#include <cerrno>
#include <map>
#include <set>

#include "internal/base/file_path.h"
#include "internal/base/file_system.h"
#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/os_error.h"
#include "internal/config/config.h"
#include "internal/config/file_io.h"
#include "internal/config/main_file.h"
#include "internal/config/override_file.h"
#include "internal/config/store_state.h"
#include "internal/config/text.h"

namespace belmoric::config {
namespace {

constexpr mode_t kNewFileMode = 0644;

constexpr base::ReplaceMessages kMainFileMessages{"failed to write temp config file",
                                                  "failed to rename temp config file"};
constexpr base::ReplaceMessages kOverrideFileMessages{
    "failed to write temp override config file (TOML format)",
    "failed to rename temp override config file (TOML format)"};

// A line break inside a key or value would start a new line in the file, and so could add a
// setting of its own.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Comments, empty lines and bracketed lines are never a key's line.
bool IsPassThrough(std::string_view line) {
  std::string_view trimmed = base::TrimSpace(line);
  return trimmed.empty() || trimmed.front() == '#' || trimmed.front() == ';' ||
         trimmed.front() == '[';
}

// The lower-cased key of a `key = value` line, or nothing.
std::optional<std::string> LineKey(std::string_view line) {
  if (IsPassThrough(line)) return std::nullopt;
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // Trimming and lower-casing let "  Agent.Custom = x" match the key agent.custom.
  return ToLower(base::TrimSpace(line.substr(0, eq)));
}

// Text that ended in a line feed was split with an empty last part, so joining restores that line
// feed and none is added. No lines, or a single empty one, give "\n".
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text = fmt::format("{}", fmt::join(lines, "\n"));
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

// The current text of the main file and its permission bits; a file that does not exist is
// empty with the bits of a new file. Any other failure is returned: treating an unreadable file
// as empty would rewrite it with the changed keys alone.
base::Result<std::pair<std::string, mode_t>> ReadMainFileForRewrite(const std::string& path) {
  auto file = OpenForReading(path);
  if (!file) {
    // Only a missing file counts as empty; the caller then creates it.
    if (base::Is(file.error(), base::ErrNotExist)) {
      return std::pair<std::string, mode_t>{"", kNewFileMode};
    }
    return base::Fail(base::Wrapf(file.error(), "failed to read config file '{}'", path));
  }
  auto text = base::ReadAll(file->fd.get(), path);
  if (!text) return base::Fail(base::Wrapf(text.error(), "failed to read config file '{}'", path));
  // The permission bits come from the opened file, so they belong to the text that was read.
  return std::pair<std::string, mode_t>{std::move(*text), file->permissions};
}

}  // namespace

// Writes the store's current values of `keys` to the main file. All keys and values are checked
// and formatted before the file is read, so a refused key leaves the file as it was even if the
// keys before it were fine.
base::Result<> SaveMainConfig(std::string_view path, const std::vector<std::string>& keys) {
  StoreState& state = State();
  // Held until the return, so that no other writer in the process can change the file between the
  // read and the replacement.
  base::WriterLock lock(state.mu);
  if (!state.loaded) return base::Fail(NotLoadedError());
  for (const std::string& key : keys) {
    if (auto valid = validateConfigKey(key); !valid) return valid;
  }
  auto target = AbsolutePath(path);
  if (!target) return base::Fail(target.error());

  std::map<std::string, std::string> new_lines;  // lower-cased file key -> its line
  std::vector<std::string> order;
  for (const std::string& key : keys) {
    std::string file_key = fileKeyForStoreKey(key);
    // A key the store does not hold is formatted too and gives a line with an empty value,
    // "absent.key = ".
    std::string value = formatConfigValue(state.store.Lookup(key));
    if (HasLineBreak(file_key) || HasLineBreak(value)) {
      return base::Fail(base::Errorf("config key/value must not contain newline characters: key={}",
                                     base::GoQuote(file_key)));
    }
    std::string lowered = ToLower(file_key);
    // The first mention fixes the position among appended lines and a later one overwrites the
    // text, so {"k", "K", "k"} yields one line.
    if (!new_lines.contains(lowered)) order.push_back(lowered);
    new_lines[lowered] = fmt::format("{} = {}", file_key, value);
  }

  auto current = ReadMainFileForRewrite(*target);
  if (!current) return base::Fail(current.error());
  auto& [text, mode] = *current;

  std::vector<std::string> lines;
  // Splitting an empty text would give one empty part, and a new file would then begin with a
  // blank line.
  if (!text.empty()) {
    for (std::string_view line : SplitAll(text, '\n'))
      lines.emplace_back(line);
  }
  std::set<std::string> written;
  for (std::string& line : lines) {
    std::optional<std::string> key = LineKey(line);
    if (!key) continue;
    if (auto it = new_lines.find(*key); it != new_lines.end()) {
      // The whole line is replaced, with its indentation, trailing comment and carriage return.
      // Repeated lines of a key are all rewritten, so they cannot disagree about the value.
      line = it->second;
      written.insert(*key);
    }
  }
  for (const std::string& key : order) {
    // Appended after the empty last part of a text ending in a line feed: "other = 1\n" becomes
    // "other = 1", an empty line, then the new line.
    if (!written.contains(key)) lines.push_back(new_lines[key]);
  }

  const std::string dir = base::PathDir(*target);
  // Made only now, once the checks and the read have succeeded, so that a refused save leaves no
  // new directories.
  if (auto made = MakeDirectories(dir); !made) {
    return base::Fail(base::Wrapf(made.error(), "failed to create config directory '{}'", dir));
  }
  return ReplaceFile(*target, JoinLines(lines), mode, kMainFileMessages);
}

// Works on the file alone: the store is neither consulted nor changed, so a deleted key keeps its
// loaded value in memory. The lock is still needed to keep other writers of the process out.
base::Result<> DeleteMainConfigKeys(std::string_view path, const std::vector<std::string>& keys) {
  StoreState& state = State();
  base::WriterLock lock(state.mu);
  auto target = AbsolutePath(path);
  if (!target) return base::Fail(target.error());

  // Store keys are mapped to file keys first, so api_gateway.uem_host drops lines named UEM_HOST
  // in any case.
  std::set<std::string> drop;
  for (const std::string& key : keys)
    drop.insert(ToLower(fileKeyForStoreKey(key)));

  // Unlike a save, deleting needs an existing file, and a missing one fails here.
  auto mode = PermissionBits(*target);
  if (!mode) {
    return base::Fail(base::Wrapf(mode.error(), "failed to stat config file '{}'", *target));
  }
  auto file = OpenForReading(*target);
  if (!file) {
    return base::Fail(base::Wrapf(file.error(), "failed to read config file '{}'", *target));
  }
  auto text = base::ReadAll(file->fd.get(), *target);
  if (!text) {
    return base::Fail(base::Wrapf(text.error(), "failed to read config file '{}'", *target));
  }

  std::vector<std::string> kept;
  bool dropped = false;
  for (std::string_view line : SplitAll(*text, '\n')) {
    std::optional<std::string> key = LineKey(line);
    // Lines without a key, such as comments and table headers, have nothing to compare and are
    // kept.
    if (key && drop.contains(*key)) {
      dropped = true;
      continue;
    }
    kept.emplace_back(line);
  }
  // If nothing matched, the file is not rewritten. One match is enough for success, even when
  // other requested keys are absent.
  if (!dropped) return base::Fail(base::Error("none of the requested keys found in config file"));
  return ReplaceFile(*target, JoinLines(kept), *mode, kMainFileMessages);
}

// Sets one key of one table in the override file, creating the file when it does not exist. The
// store keeps its old value until the next load.
base::Result<> SetOverrideSetting(std::string_view section, std::string_view key,
                                  std::string_view value) {
  StoreState& state = State();
  base::WriterLock lock(state.mu);
  if (!state.loaded) return base::Fail(NotLoadedError());
  // The path is taken from the store, so a load that recorded it must come first.
  std::optional<Value> recorded = state.store.Lookup("agent.config_override_file_path");
  if (!recorded || !recorded->is_string() || recorded->get_ref<const std::string&>().empty()) {
    return base::Fail(base::Error("override config path not set, cannot modify settings"));
  }
  const std::string path = recorded->get<std::string>();
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) {
    return base::Fail(
        base::Error("override section/key/value must not contain newline characters"));
  }

  std::string text;
  mode_t mode = kNewFileMode;
  // A missing file leaves the empty text and the new-file mode in place; other failures to open it
  // end the call, as editing from empty text would lose the settings already there.
  if (auto file = OpenForReading(path); file) {
    auto read = base::ReadAll(file->fd.get(), path);
    if (!read) {
      return base::Fail(
          base::Wrap(read.error(), "failed to read override config file (TOML format)"));
    }
    text = std::move(*read);
    mode = file->permissions;
  } else if (!base::Is(file.error(), base::ErrNotExist)) {
    return base::Fail(
        base::Wrap(file.error(), "failed to open override config file (TOML format) for reading"));
  }
  auto lines = ScanLines(text);
  if (!lines) {
    return base::Fail(
        base::Wrap(lines.error(), "failed to read override config file (TOML format)"));
  }

  std::string updated = EditOverrideLines(*lines, section, key, value);
  // The next start refuses an override file it cannot read, so a text that does not read back
  // is never put in place of the old file.
  if (auto check = ParseTOML(updated, path); !check) {
    return base::Fail(base::Wrap(
        check.error(),
        "updated override config file (TOML format) would not be valid; kept as it was"));
  }
  // The mode read with the old text is passed on, since the replacement is a new file.
  return ReplaceFile(path, updated, mode, kOverrideFileMessages);
}

}  // namespace belmoric::config
