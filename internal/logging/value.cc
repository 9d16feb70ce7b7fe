#include "internal/logging/value.h"

#include <fmt/format.h>

#include "internal/base/format_v.h"
#include "internal/base/go_duration.h"
#include "internal/base/go_float.h"
#include "internal/base/rfc3339.h"
#include "internal/logging/short_append.h"

namespace belmoric::logging {
namespace {

template <class Int>
void AppendInt(std::string& out, Int value) {
  const fmt::format_int text(value);
  AppendShort(out, std::string_view(text.data(), text.size()));
}

}  // namespace

Value Value::Resolve() const {
  const Lazy* compute = As<Lazy>();
  if (!compute) return *this;
  if (!*compute) return Value();
  Value current = (*compute)();
  while ((compute = current.As<Lazy>())) {
    if (!*compute) return Value();
    current = (*compute)();
  }
  return current;
}

// Tested kind by kind, the usual kinds of a record first: cheaper than the indirect call of a
// visit for the few bytes most values write.
void AppendValueText(std::string& out, const Value& value) {
  if (const auto* v = value.As<Value::Borrowed>()) {
    AppendShort(out, v->text);
  } else if (const auto* v = value.As<std::string>()) {
    AppendShort(out, *v);
  } else if (const auto* v = value.As<std::int64_t>()) {
    AppendInt(out, *v);
  } else if (const auto* v = value.As<bool>()) {
    AppendShort(out, *v ? std::string_view("true") : std::string_view("false"));
  } else if (const auto* v = value.As<std::chrono::nanoseconds>()) {
    base::AppendDurationString(out, *v);
  } else if (const auto* v = value.As<std::uint64_t>()) {
    AppendInt(out, *v);
  } else if (const auto* v = value.As<double>()) {
    base::AppendFloatG(out, *v);
  } else if (value.As<Value::Nil>()) {
    out += "<nil>";
  } else if (const auto* v = value.As<base::Error>()) {
    out += v->Message();
  } else if (const auto* v = value.As<Value::Time>()) {
    base::AppendRFC3339(out, v->at, base::TimeZone::kLocal);
  } else if (const auto* v = value.As<nlohmann::json>()) {
    base::AppendFormatV(out, *v);
  }
  // Groups and values computed on demand write nothing here.
}

}  // namespace belmoric::logging
