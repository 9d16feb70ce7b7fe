#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <string>
#include <type_traits>

namespace belmoric::actionsproto {

// The schema name of an enum value, or its decimal number when the schema does not list it.
// Enums on the wire are open: a newer peer may send a value this build does not know, and logs
// and error texts must still say which one it was.
template <class E>
requires std::is_enum_v<E> std::string EnumText(E value) {
  const int number = static_cast<int>(value);
  const auto* descriptor = google::protobuf::GetEnumDescriptor<E>();
  if (const auto* known = descriptor->FindValueByNumber(number)) return known->name();
  return std::to_string(number);
}

}  // namespace belmoric::actionsproto
