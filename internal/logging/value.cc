#include "internal/logging/value.h"

#include <fmt/format.h>

#include "internal/base/format_v.h"
#include "internal/base/go_duration.h"
#include "internal/base/go_float.h"
#include "internal/base/rfc3339.h"
#include "internal/logging/overloaded.h"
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

void AppendValueText(std::string& out, const Value& value) {
  std::visit(
      Overloaded{
          [&](const Value::Nil&) { out += "<nil>"; },
          [&](bool v) { out += v ? std::string_view("true") : std::string_view("false"); },
          [&](std::int64_t v) { AppendInt(out, v); },
          [&](std::uint64_t v) { AppendInt(out, v); },
          [&](double v) { base::AppendFloatG(out, v); },
          [&](const std::string& v) { AppendShort(out, v); },
          [&](const Value::Borrowed& v) { AppendShort(out, v.text); },
          [&](std::chrono::nanoseconds v) { base::AppendDurationString(out, v); },
          [&](const Value::Time& v) { base::AppendRFC3339(out, v.at, base::TimeZone::kLocal); },
          [&](const base::Error& v) { out += v.Message(); },
          [&](const nlohmann::json& v) { base::AppendFormatV(out, v); },
          [&](const Value::Group&) {},
          [&](const Value::Lazy&) {},
      },
      value.storage());
}

}  // namespace belmoric::logging
