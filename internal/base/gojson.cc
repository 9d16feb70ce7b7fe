/*
 * Turns values into compact JSON text, either token by token through Writer or from a whole
 * dynamic value through Encode. Both paths end in the same string, integer and float helpers, so a
 * value is spelled alike whichever is used. Writer tracks the open containers and whether a comma
 * or a value is due; its first error makes later calls do nothing until Finish reports it. Encode
 * walks the value with an explicit stack, and Canonical feeds it the result of Decode.
 */
#include "internal/base/gojson.h"

#include <charconv>
#include <cmath>

#include "internal/base/go_float.h"
#include "internal/base/utf8.h"

namespace belmoric::base::gojson {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that are written as they are.
constexpr bool IsPlain(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\' && byte != '<' && byte != '>' &&
         byte != '&';
}

void AppendInteger(std::string& out, auto value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  (void)ec;  // 24 bytes hold any 64-bit integer.
  out.append(buf, end);
}

Result<> AppendScalar(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return {};
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return {};
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, value.get<std::int64_t>());
      return {};
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, value.get<std::uint64_t>());
      return {};
    case nlohmann::json::value_t::number_float:
      return AppendFloat(out, value.get<double>());
    case nlohmann::json::value_t::string:
      AppendString(out, value.get_ref<const std::string&>());
      return {};
    case nlohmann::json::value_t::binary:
      return Fail(Error("json: unsupported type: binary"));
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      break;
  }
  return Fail(Error("json: unsupported value: container"));
}

// Writes a dynamic value without recursion, so that the depth of a document is bounded by
// memory rather than by the stack of the calling thread.
Result<> AppendValue(std::string& out, const nlohmann::json& root) {
  // An open container: `next` is the member to write next, and `first` suppresses the comma before
  // the first one. The nodes are only pointed to, so `root` must stay unchanged during the walk.
  struct Frame {
    const nlohmann::json* node;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  // Writes a scalar in full, but for a container only the opening bracket; the loop below writes
  // its members and closing bracket. A scalar root therefore leaves the stack empty and the loop
  // is skipped.
  auto open = [&](const nlohmann::json& value) -> Result<> {
    if (!value.is_structured()) return AppendScalar(out, value);
    out += value.is_object() ? '{' : '[';
    stack.push_back({&value, value.cbegin(), true});
    return {};
  };
  if (auto opened = open(root); !opened) return opened;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.node->cend()) {
      out += frame.node->is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (!frame.first) out += ',';
    frame.first = false;
    if (frame.node->is_object()) {
      AppendString(out, frame.next.key());
      out += ':';
    }
    const nlohmann::json& child = *frame.next;
    // The iterator must advance before open(), whose push_back may reallocate the stack and leave
    // `frame` dangling. `child` stays valid because it lives in the document.
    ++frame.next;
    if (auto opened = open(child); !opened) return opened;  // may grow the stack
  }
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  // Start of the run not yet copied to `out`. Bytes that need no escape only advance `i`; each
  // escape first flushes the run, then restarts it after the escaped character.
  size_t plain_from = 0;
  size_t i = 0;
  auto flush = [&] { out.append(text.substr(plain_from, i - plain_from)); };
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsPlain(byte)) {
      ++i;
      continue;
    }
    if (byte < 0x80) {
      flush();
      switch (byte) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
      }
      plain_from = ++i;
      continue;
    }
    const DecodedRune decoded = DecodeRune(text.substr(i));
    // Width 1 marks a byte that does not decode. A U+FFFD really present in the text is three
    // bytes wide, so it is copied raw instead of being escaped.
    if (decoded.rune == kRuneError && decoded.width == 1) {
      flush();
      out += "\\ufffd";
      plain_from = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source, so a document pasted into a script
    // must not carry them raw.
    if (decoded.rune == 0x2028 || decoded.rune == 0x2029) {
      flush();
      out += decoded.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += decoded.width;
      plain_from = i;
      continue;
    }
    i += decoded.width;
  }
  flush();
  out += '"';
}

Result<> AppendFloat(std::string& out, double value) {
  if (!std::isfinite(value)) {
    return Fail(Error("json: unsupported value: " + FormatFloatG(value)));
  }
  const double magnitude = std::fabs(value);
  // Zero is tested separately because it lies below 1e-6 yet is written in plain form.
  if (magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21)) {
    AppendFloatF(out, value);
    return {};
  }
  AppendFloatE(out, value);
  // A one-digit negative exponent loses its padding zero: 1e-07 is written 1e-7.
  const size_t n = out.size();
  if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
    out[n - 2] = out[n - 1];
    out.pop_back();
  }
  return {};
}

// Checks that a value may stand here and updates the state for it. In an object the comma was
// already written by Key, so only an array writes one here.
bool Writer::BeforeValue() {
  if (error_) return false;
  if (open_.empty()) {
    if (has_root_) {
      Misuse("a second top-level value");
      return false;
    }
    has_root_ = true;
    return true;
  }
  if (open_.back() == Container::kObject) {
    if (!key_pending_) {
      Misuse("a value without a key");
      return false;
    }
    key_pending_ = false;
    return true;
  }
  if (need_comma_) out_ += ',';
  return true;
}

void Writer::Misuse(std::string_view what) {
  // Keeps the first error, since later ones may only follow from it.
  if (!error_) error_ = Error("json writer: " + std::string(what));
}

Writer& Writer::BeginObject() {
  if (!BeforeValue()) return *this;
  out_ += '{';
  open_.push_back(Container::kObject);
  // One flag serves all nesting levels: opening clears it for the new container, and closing sets
  // it because the parent then holds at least this element.
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  if (error_) return *this;
  // A pending key is refused too, as closing now would leave a member without its value, as in
  // {"a":}.
  if (open_.empty() || open_.back() != Container::kObject || key_pending_) {
    Misuse("an end of object that does not match");
    return *this;
  }
  out_ += '}';
  open_.pop_back();
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  if (!BeforeValue()) return *this;
  out_ += '[';
  open_.push_back(Container::kArray);
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  if (error_) return *this;
  if (open_.empty() || open_.back() != Container::kArray) {
    Misuse("an end of array that does not match");
    return *this;
  }
  out_ += ']';
  open_.pop_back();
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (error_) return *this;
  if (open_.empty() || open_.back() != Container::kObject || key_pending_) {
    Misuse("a key where no key is due");
    return *this;
  }
  // Writes the separator between members, then leaves key_pending_ set until BeforeValue accepts
  // the value.
  if (need_comma_) out_ += ',';
  AppendString(out_, key);
  out_ += ':';
  key_pending_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  if (!BeforeValue()) return *this;
  AppendString(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  if (!BeforeValue()) return *this;
  AppendInteger(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Uint(std::uint64_t value) {
  if (!BeforeValue()) return *this;
  AppendInteger(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Float(double value) {
  if (!BeforeValue()) return *this;
  // The failure is stored here, so Finish returns it in place of the text.
  if (auto written = AppendFloat(out_, value); !written) error_ = written.error();
  need_comma_ = true;
  return *this;
}

Writer& Writer::Bool(bool value) {
  if (!BeforeValue()) return *this;
  out_ += value ? "true" : "false";
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  if (!BeforeValue()) return *this;
  out_ += "null";
  need_comma_ = true;
  return *this;
}

// The text is not checked or re-encoded; the caller must pass exactly one complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  if (!BeforeValue()) return *this;
  out_ += json;
  need_comma_ = true;
  return *this;
}

Writer& Writer::Value(const nlohmann::json& value) {
  if (!BeforeValue()) return *this;
  if (auto written = AppendValue(out_, value); !written) error_ = written.error();
  need_comma_ = true;
  return *this;
}

// Moves the text out, so the writer is spent afterwards. An empty document is an error, not an
// empty string.
Result<std::string> Writer::Finish() && {
  if (error_) return Fail(*error_);
  if (!open_.empty()) return Fail(Error("json writer: a container left open"));
  if (!has_root_) return Fail(Error("json writer: no value written"));
  return std::move(out_);
}

Result<std::string> Encode(const nlohmann::json& value) {
  std::string out;
  // Members written before a failure are dropped with `out`, so callers get no partial document.
  if (auto written = AppendValue(out, value); !written) return Fail(written.error());
  return out;
}

// Decode reads every number as a double, so 1.0 and 1 come out the same, and integers beyond 2^53
// may be rounded.
Result<std::string> Canonical(std::string_view document) {
  auto decoded = Decode(document);
  if (!decoded) return Fail(decoded.error());
  return Encode(*decoded);
}

}  // namespace belmoric::base::gojson
