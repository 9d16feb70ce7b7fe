#pragma once

#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace belmoric::shared {

// The agent's one reader of YAML documents. Scalars mean what ResolveYamlScalar makes of them,
// which is what the plugins' own YAML library makes of them. Typed decoding into records is as
// strict as the repository and the packages expect: every value must have the kind its field has
// (a list where a list is expected, a mapping where a record or map is expected, an integer where
// an integer is), a null leaves the field at its zero value (it never reads as the text "null"),
// a key may not appear twice in one mapping, and keys the record does not know are ignored.
//
// Every document comes from outside the agent (packages, repositories, the bus), and the parser's
// memory and time grow far faster than the text: a document longer than kMaxDocumentBytes is
// refused before parsing. Aliases may make a small document stand for a huge one; the decoder
// refuses documents that expand beyond a fixed number of decoded nodes.
class YamlDecoder {
 public:
  static constexpr size_t kMaxDocumentBytes = 1 << 20;
  static constexpr int64_t kMaxDecodedNodes = 1'000'000;

  // The first document of `text`; an empty text is an empty (null) document.
  static base::Result<YAML::Node> Load(std::string_view text);

  // Any scalar, as written. Null gives "".
  base::Result<void> String(const YAML::Node& node, std::string& out);
  // A scalar that reads as an integer within int64 ("010" is 8, "0x1F" 31, "1_000" 1000). A float
  // is refused, also a whole one: the plugins' library would drop a fraction ("2.5" as 2). Null
  // gives 0.
  base::Result<void> Int(const YAML::Node& node, int64_t& out);
  // A sequence of scalars; null leaves the list absent, [] makes it present and empty.
  base::Result<void> StringList(const YAML::Node& node,
                                std::optional<std::vector<std::string>>& out);

  // A value of any shape: each scalar as it reads, a sequence as a list, a mapping as an object
  // keyed by the keys' text ("null" for a null key). Mapping keys must be scalars.
  base::Result<void> Value(const YAML::Node& node, nlohmann::json& out);

  // Calls `field(key, value)` for every entry of a mapping, in document order; null is an empty
  // mapping. `what` names the target type in errors.
  template <class F>
  base::Result<void> Mapping(const YAML::Node& node, std::string_view what, F&& field) {
    if (node.IsNull()) return {};
    if (auto ok = Expect(node, YAML::NodeType::Map, what); !ok) return ok;
    std::set<std::string, std::less<>> seen;
    for (auto it = node.begin(); it != node.end(); ++it) {
      std::string key;
      if (!it->first.IsScalar() && !it->first.IsNull()) {
        return base::Fail(Mismatch(it->first, "string"));
      }
      if (auto ok = String(it->first, key); !ok) return ok;
      if (!seen.insert(key).second) return base::Fail(DuplicateKey(it->first, key));
      if (auto ok = field(key, it->second); !ok) return ok;
    }
    return {};
  }

  // Calls `element(value)` for every element of a sequence; null is an empty sequence.
  template <class F>
  base::Result<void> Sequence(const YAML::Node& node, std::string_view what, F&& element) {
    if (node.IsNull()) return {};
    if (auto ok = Expect(node, YAML::NodeType::Sequence, what); !ok) return ok;
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (auto ok = element(*it); !ok) return ok;
    }
    return {};
  }

 private:
  base::Result<void> Expect(const YAML::Node& node, YAML::NodeType::value type,
                            std::string_view what);
  base::Result<void> Count(const YAML::Node& node);
  base::Result<void> MappingValue(const YAML::Node& node, nlohmann::json& out);
  static base::Error Mismatch(const YAML::Node& node, std::string_view what);
  static base::Error DuplicateKey(const YAML::Node& node, std::string_view key);

  int64_t decoded_ = 0;
};

}  // namespace belmoric::shared
