#pragma once

#include <cstdint>
#include <set>
#include <string_view>

namespace belmoric::bus::v1::testing {

// The numbers of the top-level fields present in an encoded message: what "default values are
// omitted" looks like on the wire.
inline std::set<int> FieldNumbers(std::string_view bytes) {
  std::set<int> fields;
  auto varint = [&bytes]() {
    std::uint64_t value = 0;
    for (int shift = 0; !bytes.empty(); shift += 7) {
      auto byte = static_cast<unsigned char>(bytes.front());
      bytes.remove_prefix(1);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) break;
    }
    return value;
  };
  while (!bytes.empty()) {
    std::uint64_t tag = varint();
    fields.insert(static_cast<int>(tag >> 3));
    switch (tag & 7) {
      case 0:
        varint();
        break;
      case 2:
        bytes.remove_prefix(varint());
        break;
      default:
        return {-1};  // the envelope has no other wire types
    }
  }
  return fields;
}

}  // namespace belmoric::bus::v1::testing
