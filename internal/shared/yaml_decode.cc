/*
 * Parses YAML text into a node tree and converts nodes to strings, integers, lists and JSON
 * values, returning failures as errors that carry a line number where one is known. Load comes
 * first; the readers then work on its nodes. They add the nodes they visit to the running total in
 * decoded_, which bounds the work that aliases can multiply. Value and MappingValue call each
 * other to descend into nested data.
 */
#include "internal/shared/yaml_decode.h"

#include <utility>
#include <variant>

#include "internal/base/go_quote.h"
#include "internal/shared/yaml_scalar.h"

namespace belmoric::shared {

namespace {

std::string KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "!!map";
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Null:
      return "!!null";
    default:
      break;
  }
  // yaml-cpp gives quoted scalars the tag "!", so those are known to be strings. A plain scalar is
  // not resolved here and gets the neutral word.
  return node.Tag() == "!" ? "!!str" : "scalar";
}

std::string Line(const YAML::Node& node) {
  return std::to_string(node.Mark().line + 1);
}

// The value of a scalar node, or why its tag refuses it.
base::Result<YamlScalar> ScalarValue(const YAML::Node& node) {
  auto value = ResolveYamlScalar(node.Tag(), node.Scalar());
  if (!value) {
    return base::Fail(base::Errorf("yaml: line {}: {}", Line(node), value.error().Message()));
  }
  return value;
}

}  // namespace

base::Result<YAML::Node> YamlDecoder::Load(std::string_view text) {
  // Checked before the text is copied and parsed, so an oversized document costs neither.
  if (text.size() > kMaxDocumentBytes) {
    return base::Fail(base::Errorf("yaml: document of {} bytes exceeds the limit of {} bytes",
                                   text.size(), kMaxDocumentBytes));
  }
  // yaml-cpp reports errors by throwing, and this turns them into results. Its own exception type
  // must be caught first: it derives from std::exception, and the general handler would lose the
  // separate line number.
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return base::Fail(base::Errorf("yaml: {}", e.msg));
    return base::Fail(base::Errorf("yaml: line {}: {}", e.mark.line + 1, e.msg));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("yaml: {}", e.what()));
  }
}

base::Error YamlDecoder::Mismatch(const YAML::Node& node, std::string_view what) {
  if (node.IsScalar()) {
    return base::Errorf("yaml: line {}: cannot unmarshal {} {} into {}", Line(node), KindName(node),
                        base::GoQuote(node.Scalar()), what);
  }
  return base::Errorf("yaml: line {}: cannot unmarshal {} into {}", Line(node), KindName(node),
                      what);
}

base::Error YamlDecoder::DuplicateKey(const YAML::Node& node, std::string_view key) {
  return base::Errorf("yaml: line {}: mapping key {} already defined", Line(node),
                      base::GoQuote(key));
}

// An alias is walked again at each use. A list of ten aliases to one ten-element list costs 1 + 10
// * 11 = 111 visits through Value, though the text holds far fewer nodes.
base::Result<void> YamlDecoder::Count(const YAML::Node& node) {
  if (++decoded_ > kMaxDecodedNodes) {
    return base::Fail(
        base::Errorf("yaml: line {}: document contains excessive aliasing", Line(node)));
  }
  return {};
}

// Counts the node itself, so a caller must not also pass the same node to Count.
base::Result<void> YamlDecoder::Expect(const YAML::Node& node, YAML::NodeType::value type,
                                       std::string_view what) {
  if (auto counted = Count(node); !counted) return counted;
  if (node.Type() != type) return base::Fail(Mismatch(node, what));
  return {};
}

base::Result<void> YamlDecoder::String(const YAML::Node& node, std::string& out) {
  if (auto counted = Count(node); !counted) return counted;
  if (node.IsNull()) {
    out.clear();
    return {};
  }
  if (!node.IsScalar()) return base::Fail(Mismatch(node, "string"));
  // The text is taken as written, without resolving its type, so an unquoted 1.10 stays "1.10" and
  // does not become the number 1.1.
  out = node.Scalar();
  return {};
}

base::Result<void> YamlDecoder::Int(const YAML::Node& node, int64_t& out) {
  if (auto counted = Count(node); !counted) return counted;
  // Cleared before the type checks, so a null or a mismatch leaves 0 and not an earlier value.
  out = 0;
  if (node.IsNull()) return {};
  if (!node.IsScalar()) return base::Fail(Mismatch(node, "int"));
  auto value = ScalarValue(node);
  if (!value) return base::Fail(value.error());
  // A scalar tagged as null ("!!null ~") is a null too.
  if (std::holds_alternative<std::nullptr_t>(*value)) return {};
  // No conversion is tried: a scalar that resolves to anything but an int64_t is a mismatch.
  const auto* integer = std::get_if<int64_t>(&*value);
  if (!integer) return base::Fail(Mismatch(node, "int"));
  out = *integer;
  return {};
}

base::Result<void> YamlDecoder::Value(const YAML::Node& node, nlohmann::json& out) {
  if (auto counted = Count(node); !counted) return counted;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      out = nullptr;
      return {};
    case YAML::NodeType::Scalar: {
      auto value = ScalarValue(node);
      if (!value) return base::Fail(value.error());
      out = std::visit([](auto& scalar) { return nlohmann::json(std::move(scalar)); }, *value);
      return {};
    }
    case YAML::NodeType::Sequence:
      out = nlohmann::json::array();
      for (const YAML::Node& element : node) {
        // The new element is filled in place before the next is added, since growing the array may
        // move its elements.
        if (auto ok = Value(element, out.emplace_back()); !ok) return ok;
      }
      return {};
    case YAML::NodeType::Map:
      return MappingValue(node, out);
  }
  out = nullptr;
  return {};
}

base::Result<void> YamlDecoder::MappingValue(const YAML::Node& node, nlohmann::json& out) {
  out = nlohmann::json::object();
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node key_node = it->first;
    if (!key_node.IsScalar() && !key_node.IsNull()) {
      return base::Fail(
          base::Errorf("yaml: line {}: mapping keys must be scalars", Line(key_node)));
    }
    // Keys are compared by their text, so 1 and "1" in one mapping are duplicates, as are a null
    // key and a quoted "null".
    const std::string key = key_node.IsNull() ? "null" : key_node.Scalar();
    // Must precede out[key], which would create the entry and make the check useless.
    if (out.contains(key)) return base::Fail(DuplicateKey(key_node, key));
    if (auto ok = Value(it->second, out[key]); !ok) return ok;
  }
  return {};
}

base::Result<void> YamlDecoder::StringList(const YAML::Node& node,
                                           std::optional<std::vector<std::string>>& out) {
  // Null leaves no value, while an empty sequence gives an empty list, so callers can tell the two
  // apart.
  out.reset();
  if (node.IsNull()) {
    if (auto counted = Count(node); !counted) return counted;
    return {};
  }
  // Built separately so that a failing element leaves out without a value instead of with half a
  // list. Null elements become empty strings.
  std::vector<std::string> list;
  auto decoded = Sequence(node, "[]string", [&](const YAML::Node& element) -> base::Result<void> {
    return String(element, list.emplace_back());
  });
  if (!decoded) return decoded;
  out = std::move(list);
  return {};
}

}  // namespace belmoric::shared
