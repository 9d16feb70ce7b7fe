/*
 * Parses the payload into a JSON document and copies the wanted members into the request record
 * through readers that check their types. The walk goes on after a mismatch, and the verdict is
 * taken once, from Finish. On failure the partly filled record is dropped and only the error is
 * returned.
 */
#include "internal/modules/agent_control/modify_log_level_request.h"

#include <algorithm>
#include <cctype>

#include "internal/base/gojson_members.h"

namespace belmoric::agent_control {

namespace {

using base::gojson::Document;
using base::gojson::MemberReader;

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The member for a field: the one with exactly its name, else the last one whose name differs
// only in case; null when there is none.
const Document& Member(const Document& object, std::string_view field) {
  // Static because a reference to it is returned when no member matches; a local would be gone by
  // then.
  static const Document kAbsent;
  if (auto exact = object.find(field); exact != object.end()) return *exact;
  const Document* found = &kAbsent;
  for (const auto& [name, value] : object.items()) {
    // The loop has no break, so with "LEVEL" followed by "Level" and no exact "level", the value
    // of "Level" is used.
    if (SameIgnoringCase(name, field)) found = &value;
  }
  return *found;
}

}  // namespace

base::Result<ModifyLogLevelRequest> decodeModifyLogLevelRequest(std::string_view payload) {
  auto document = base::gojson::DecodeNumberLiterals(payload);
  if (!document) return base::Fail(document.error());
  ModifyLogLevelRequest request;
  MemberReader reader("ModifyLogLevelRequest");
  if (reader.Top(*document, "agent_control.ModifyLogLevelRequest")) {
    reader.String(Member(*document, "global_level"), "global_level", request.global_level);
    const Document& entries = Member(*document, "component_log_levels");
    if (reader.Array(entries, "component_log_levels", "[]agent_control.ComponentLogLevelRequest")) {
      MemberReader fields(reader, "ModifyLogLevelRequest", "component_log_levels");
      for (const Document& entry : entries) {
        // The record is appended before the entry's type is checked, so an entry that Object turns
        // down still leaves an empty record in its place.
        ComponentLogLevelRequest& component = request.component_log_levels.emplace_back();
        if (!reader.Object(entry, "component_log_levels",
                           "agent_control.ComponentLogLevelRequest")) {
          continue;
        }
        fields.String(Member(entry, "level"), "level", component.level);
        fields.String(Member(entry, "component"), "component", component.component);
      }
    }
  }
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return request;
}

}  // namespace belmoric::agent_control
