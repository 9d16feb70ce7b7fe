/*
 * Turns a record's attributes into plain text for test assertions, through one helper, so a lookup
 * by key and a full listing agree on each value.
 */
#include "internal/logging/testing/attr_text.h"

namespace belmoric::logging::testing {

namespace {

std::string ValueText(const Value& unresolved) {
  // Resolving comes first so the group check sees the computed value.
  const Value value = unresolved.Resolve();
  if (value.As<Value::Group>() != nullptr) return "<group>";
  std::string text;
  AppendValueText(text, value);
  return text;
}

}  // namespace

std::optional<std::string> AttrText(const Record& record, std::string_view key) {
  std::optional<std::string> text;
  for (const Attr& attr : record.attrs) {
    // Overwriting instead of returning lets the last duplicate win.
    if (attr.key == key) text = ValueText(attr.value);
  }
  return text;
}

std::vector<std::string> AttrTexts(const Record& record) {
  std::vector<std::string> texts;
  for (const Attr& attr : record.attrs)
    texts.push_back(attr.key + "=" + ValueText(attr.value));
  return texts;
}

}  // namespace belmoric::logging::testing
