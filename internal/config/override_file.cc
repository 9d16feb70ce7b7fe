/*
 * Reads the TOML override file into the settings store and edits its text when a setting changes.
 * Reading goes from the opened file through ParseTOML, which turns the parsed tree into a Value
 * with FromTOML, to a single Put of the whole document. Editing works on lines instead of the
 * parsed tree, so the comments, order and spacing of untouched lines survive. The key and number
 * checks decide there what may stand bare and what has to be quoted. Nothing is written to disk
 * here; EditOverrideLines returns the new text to its caller.
 */
#include "internal/config/override_file.h"

#include <toml++/toml.h>

#include <charconv>
#include <cstdint>
#include <sstream>

#include "internal/base/file_path.h"
#include "internal/base/file_system.h"
#include "internal/base/go_strings.h"
#include "internal/base/os_error.h"
#include "internal/config/file_io.h"
#include "internal/config/text.h"
#include "internal/config/unquote.h"

namespace belmoric::config {
namespace {

// Converts depth first: tables and arrays call this function again for their members, and the leaf
// kinds end the recursion. Numbers keep their kind, so 5 stays an integer and 5.0 a float.
Value FromTOML(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    Value section = Value::object();
    for (const auto& [key, member] : *table)
      section[std::string(key.str())] = FromTOML(member);
    return section;
  }
  if (const auto* array = node.as_array()) {
    Value list = Value::array();
    for (const auto& element : *array)
      list.push_back(FromTOML(element));
    return list;
  }
  if (const auto* text = node.as_string()) return text->get();
  if (const auto* integer = node.as_integer()) return static_cast<std::int64_t>(integer->get());
  if (const auto* number = node.as_floating_point()) return number->get();
  if (const auto* boolean = node.as_boolean()) return boolean->get();
  // Dates and times have no kind of their own among settings; they read as their TOML text.
  std::ostringstream text;
  node.visit([&](const auto& leaf) { text << leaf; });
  return text.str();
}

// A key with a dot is not bare. BasicString then quotes it, and "a.b" stays one key instead of
// becoming "b" inside a table "a".
bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string BasicString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The cast matters where char is signed: the bytes of UTF-8 text would be negative there, pass
    // the test for < 0x20 and be escaped one by one. As unsigned values they are copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      out += fmt::format("\\u{:04x}", byte);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A decimal integer as TOML writes it: optional sign, no leading zero, within 64 bits.
bool IsTOMLInteger(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  // "007" is refused and so ends up quoted, while "0" and "-0" pass.
  if (!AllDigits(digits) || (digits.size() > 1 && digits.front() == '0')) return false;
  std::int64_t parsed = 0;
  // std::from_chars accepts a leading minus but no plus, so a plus is stepped over.
  const char* first = s.data() + (s.front() == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(first, s.data() + s.size(), parsed);
  // Out-of-range digits set ec: 9223372036854775808 is no integer here, and having neither
  // fraction nor exponent it is no float either, so it is written as a string.
  return ec == std::errc() && end == s.data() + s.size();
}

// A decimal float as TOML writes it: an integer part without leading zero, then a fraction with
// digits on both sides of the point and/or an exponent.
bool IsTOMLFloat(std::string_view s) {
  // Consumes the text from the left. "1.5e3" loses "1", then ".5", then "e3", and passes because
  // nothing is left and a fraction or exponent was seen.
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  std::size_t int_end = rest.find_first_not_of("0123456789");
  std::string_view integer = rest.substr(0, int_end);
  if (integer.empty() || (integer.size() > 1 && integer.front() == '0')) return false;
  rest.remove_prefix(integer.size());
  bool fraction = false;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    std::size_t end = rest.find_first_not_of("0123456789");
    // Both tests are needed: "1.e5" stops at position 0, whereas for "1." the search in an empty
    // rest finds nothing and returns npos.
    if (end == 0 || rest.empty()) return false;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    fraction = true;
  }
  bool exponent = false;
  if (!rest.empty() && (rest.front() == 'e' || rest.front() == 'E')) {
    rest.remove_prefix(1);
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
    if (!AllDigits(rest)) return false;
    rest = {};
    exponent = true;
  }
  // Plain digits such as "12" fail here for want of a fraction or exponent, and "1.5x" fails
  // because "x" is left over.
  return rest.empty() && (fraction || exponent);
}

std::string_view LeadingBlanks(std::string_view line) {
  return line.substr(0, line.find_first_not_of(" \t") == std::string_view::npos
                            ? line.size()
                            : line.find_first_not_of(" \t"));
}

// True when the trimmed line starts with `key`, optional blanks, then "=".
bool IsKeyLine(std::string_view line, std::string_view key) {
  // Asking for "=" as the next non-blank keeps a longer key with the same beginning from matching:
  // "plugin_dirs = 1" is no line of "plugin_dir". A commented-out line fails at its "#".
  std::string_view trimmed = base::TrimSpace(line);
  if (!trimmed.starts_with(key)) return false;
  trimmed.remove_prefix(key.size());
  std::size_t next = trimmed.find_first_not_of(" \t");
  return next != std::string_view::npos && trimmed[next] == '=';
}

}  // namespace

std::string OverrideFilePath(std::string_view main_path) {
  return base::PathJoin(base::PathDir(main_path), kOverrideFileName);
}

base::Result<Value> ParseTOML(std::string_view text, std::string_view source) {
  // toml++ reports syntax errors by throwing; the exception ends here and becomes a Result error
  // with its position.
  try {
    toml::table table = toml::parse(text, source);
    return FromTOML(table);
  } catch (const toml::parse_error& err) {
    const auto& where = err.source().begin;
    return base::Fail(
        base::Errorf("{} (line {}, column {})", err.description(), where.line, where.column));
  }
}

base::Result<> loadTOMLConfig(const std::string& path, KeyStore& store) {
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Wrapf(cause, "failed to read config file '{}' as TOML", path));
  };
  auto file = OpenForReading(path);
  if (!file) return fail(file.error());
  auto text = base::ReadAll(file->fd.get(), path);
  if (!text) return fail(text.error());
  auto document = ParseTOML(*text, path);
  if (!document) return fail(document.error());
  // Changes the document in place, so it has to run before the Put.
  stripQuotesFromMap(*document);
  // The empty key stands for the whole document instead of one setting. Reached only after a
  // successful parse, so a broken file leaves the layer untouched.
  store.Put(Layer::kOverrideFile, "", *document);
  return {};
}

base::Result<> loadOverrideConfigFile(const std::string& path, KeyStore& store) {
  auto mode = PermissionBits(path);
  if (!mode && base::Is(mode.error(), base::ErrNotExist)) return base::Fail(mode.error());
  return loadTOMLConfig(path, store);
}

std::string formatTOMLValue(std::string_view value) {
  // Exact spelling counts: "True" is not a TOML boolean and is written as a quoted string.
  if (value == "true" || value == "false") return std::string(value);
  if (IsTOMLInteger(value) || IsTOMLFloat(value)) return std::string(value);
  return BasicString(value);
}

std::string EditOverrideLines(const std::vector<std::string_view>& lines, std::string_view section,
                              std::string_view key, std::string_view value) {
  std::vector<std::string> out(lines.begin(), lines.end());
  const std::string header = fmt::format("[{}]", section);
  // The same spelling is used to search for the line and to write it.
  const std::string written_key = IsBareKey(key) ? std::string(key) : BasicString(key);
  const std::string written_value = formatTOMLValue(value);

  std::optional<std::size_t> start;
  // The table's lines run from start + 1 up to end, which is the next line beginning with "[" or
  // the end of the file. A subtable such as [logging.components] therefore closes [logging], and
  // its keys are not mistaken for the parent's.
  std::size_t end = out.size();
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::string_view trimmed = base::TrimSpace(out[i]);
    if (!start) {
      if (trimmed == header) start = i;
    } else if (trimmed.starts_with('[')) {
      end = i;
      break;
    }
  }

  if (start) {
    for (std::size_t i = *start + 1; i < end; ++i) {
      if (IsKeyLine(out[i], written_key)) {
        // Keeps the indentation but replaces the rest of the line, including a comment after the
        // old value.
        out[i] = fmt::format("{}{} = {}", LeadingBlanks(out[i]), written_key, written_value);
        return fmt::format("{}", fmt::join(out, "\n"));
      }
    }
  }
  std::string line = fmt::format("{} = {}", written_key, written_value);
  if (start) {
    // Directly under the header the line is sure to belong to this table; at the end of the file
    // it could fall into a later one.
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*start) + 1, std::move(line));
  } else {
    // The separating empty line is left out when there are no lines before it.
    if (!out.empty()) out.emplace_back();
    out.push_back(header);
    out.push_back(std::move(line));
  }
  return fmt::format("{}", fmt::join(out, "\n"));
}

}  // namespace belmoric::config
