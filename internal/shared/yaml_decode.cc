#include "internal/shared/yaml_decode.h"

#include <charconv>

#include "internal/base/go_quote.h"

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
  return node.Tag() == "!" ? "!!str" : "scalar";
}

std::string Line(const YAML::Node& node) {
  return std::to_string(node.Mark().line + 1);
}

std::optional<int64_t> PlainInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMaxMagnitude + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return static_cast<int64_t>(0 - magnitude);
  return static_cast<int64_t>(magnitude);
}

}  // namespace

base::Result<YAML::Node> YamlDecoder::Load(std::string_view text) {
  if (text.size() > kMaxDocumentBytes) {
    return base::Fail(base::Errorf("yaml: document of {} bytes exceeds the limit of {} bytes",
                                   text.size(), kMaxDocumentBytes));
  }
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

base::Result<void> YamlDecoder::Count(const YAML::Node& node) {
  if (++decoded_ > kMaxDecodedNodes) {
    return base::Fail(
        base::Errorf("yaml: line {}: document contains excessive aliasing", Line(node)));
  }
  return {};
}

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
  out = node.Scalar();
  return {};
}

base::Result<void> YamlDecoder::Int(const YAML::Node& node, int64_t& out) {
  if (auto counted = Count(node); !counted) return counted;
  if (node.IsNull()) {
    out = 0;
    return {};
  }
  // Only a plain (untagged, unquoted) scalar or one tagged as an integer may hold a number.
  const bool plain =
      node.IsScalar() && (node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:int");
  const auto value = plain ? PlainInteger(node.Scalar()) : std::nullopt;
  if (!value) return base::Fail(Mismatch(node, "int"));
  out = *value;
  return {};
}

base::Result<void> YamlDecoder::StringList(const YAML::Node& node,
                                           std::optional<std::vector<std::string>>& out) {
  out.reset();
  if (node.IsNull()) {
    if (auto counted = Count(node); !counted) return counted;
    return {};
  }
  std::vector<std::string> list;
  auto decoded = Sequence(node, "[]string", [&](const YAML::Node& element) -> base::Result<void> {
    return String(element, list.emplace_back());
  });
  if (!decoded) return decoded;
  out = std::move(list);
  return {};
}

}  // namespace belmoric::shared
