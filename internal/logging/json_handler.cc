/*
 * Turns a log record into one line of JSON and passes it to a shared writer. Handle writes the
 * fixed members first, then feeds the bound attributes and the record's own ones through a
 * RecordBuilder, which resolves them, drops the empty ones and opens groups on demand. Deriving a
 * handler copies the bound attributes and group names into a new object that shares the writer, so
 * the original is unchanged. Each bound attribute remembers how many groups were open when it was
 * bound, and that depth decides where it is nested.
 */
#include "internal/logging/json_handler.h"

#include <cmath>
#include <optional>
#include <utility>
#include <variant>

#include "internal/base/format_v.h"
#include "internal/base/go_float.h"
#include "internal/base/gojson.h"
#include "internal/base/rfc3339.h"
#include "internal/logging/level.h"
#include "internal/logging/overloaded.h"

namespace belmoric::logging {
namespace {

// The attribute with every computed value resolved (each once) and what writes nothing removed:
// attributes with an empty key, and groups none of whose members writes anything.
std::optional<Attr> Resolved(const Attr& attr) {
  Value value = attr.value.Resolve();
  // A group is tested before its key is, because a group with an empty key is still written, with
  // its members placed directly in the enclosing object.
  if (const auto* members = value.As<Value::Group>()) {
    Value::Group kept;
    for (const Attr& member : *members) {
      if (auto resolved = Resolved(member)) kept.push_back(std::move(*resolved));
    }
    // Judged after the members are resolved, so emptiness travels upwards: a group holding just an
    // empty group disappears as well.
    if (kept.empty()) return std::nullopt;
    return Attr{attr.key, Value(std::move(kept))};
  }
  if (attr.key.empty()) return std::nullopt;
  return Attr{attr.key, std::move(value)};
}

// Expects a value that went through Resolved. Groups are unfolded by RecordBuilder::Write and lazy
// values are already computed, so their two branches below write nothing.
void WriteValue(base::gojson::Writer& json, const Value& value) {
  std::visit(Overloaded{
                 [&](const Value::Nil&) { json.Null(); },
                 [&](bool v) { json.Bool(v); },
                 [&](std::int64_t v) { json.Int(v); },
                 [&](std::uint64_t v) { json.Uint(v); },
                 // JSON has no NaN or infinities; their text keeps the record writable.
                 [&](double v) {
                   if (std::isfinite(v)) {
                     json.Float(v);
                   } else {
                     json.String(base::FormatFloatG(v));
                   }
                 },
                 [&](const std::string& v) { json.String(v); },
                 [&](const Value::Borrowed& v) { json.String(v.text); },
                 [&](std::chrono::nanoseconds v) { json.Int(v.count()); },
                 [&](const Value::Time& v) {
                   json.String(base::FormatRFC3339Nano(v.at, base::TimeZone::kLocal));
                 },
                 [&](const base::Error& v) { json.String(v.Message()); },
                 [&](const nlohmann::json& v) {
                   if (auto encoded = base::gojson::Encode(v)) {
                     json.Raw(*encoded);
                   } else {
                     json.String(base::FormatV(v));
                   }
                 },
                 [&](const Value::Group&) {},
                 [&](const Value::Lazy&) {},
             },
             value.storage());
}

}  // namespace

// Writes the attributes of one record, opening the handler's groups only once something is
// written inside them.
class JsonHandler::RecordBuilder {
 public:
  RecordBuilder(base::gojson::Writer& json, const std::vector<std::string>& groups)
      : json_(json), groups_(groups) {}

  // Depths must not decrease from one call to the next, since groups are opened here but not
  // closed. With groups g and h, an attribute of depth 1 opens g, and a following one of depth 2
  // opens h inside it.
  void Add(const Attr& attr, std::size_t depth) {
    const auto resolved = Resolved(attr);
    // This check has to come before the loop, or an attribute that writes nothing would leave an
    // empty group behind.
    if (!resolved) return;
    while (opened_ < depth)
      json_.Key(groups_[opened_++]).BeginObject();
    Write(*resolved);
  }

  void CloseGroups() {
    for (; opened_ > 0; --opened_)
      json_.EndObject();
  }

 private:
  void Write(const Attr& attr) {
    if (const auto* members = attr.value.As<Value::Group>()) {
      // Without a key no object is opened, and the members land beside the group's siblings.
      if (!attr.key.empty()) json_.Key(attr.key).BeginObject();
      for (const Attr& member : *members)
        Write(member);
      if (!attr.key.empty()) json_.EndObject();
      return;
    }
    json_.Key(attr.key);
    WriteValue(json_, attr.value);
  }

  base::gojson::Writer& json_;
  const std::vector<std::string>& groups_;
  std::size_t opened_ = 0;
};

JsonHandler::JsonHandler(std::shared_ptr<Writer> writer, HandlerOptions options)
    : writer_(std::move(writer)), options_(options) {}

bool JsonHandler::Enabled(Level level) const {
  return level >= options_.MinLevel();
}

base::Result<> JsonHandler::Handle(const Record& record) const {
  base::gojson::Writer json;
  json.BeginObject();
  json.Key("time").String(base::FormatRFC3339Nano(record.time, base::TimeZone::kLocal));
  json.Key("level").String(LevelName(record.level));
  if (options_.add_source) {
    json.Key("source").BeginObject();
    json.Key("function").String(record.source.function_name());
    json.Key("file").String(record.source.file_name());
    json.Key("line").Uint(record.source.line());
    json.EndObject();
  }
  json.Key("msg").String(record.message);
  RecordBuilder attrs(json, groups_);
  // Bound attributes go first: their depths rise in binding order and do not exceed
  // groups_.size(), the depth of the record's own attributes.
  for (const ScopedAttr& bound : attrs_)
    attrs.Add(bound.attr, bound.depth);
  for (const Attr& attr : record.attrs)
    attrs.Add(attr, groups_.size());
  attrs.CloseGroups();
  json.EndObject();
  auto document = std::move(json).Finish();
  if (!document) return base::Fail(document.error());
  // Added after the document is finished, so the writer receives the record and its line end in
  // one call.
  document->push_back('\n');
  return writer_->WriteRecord(*document, record.level, 0);
}

HandlerPtr JsonHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = std::make_shared<JsonHandler>(writer_, options_);
  derived->attrs_ = attrs_;
  derived->groups_ = groups_;
  // The current number of groups is stored with the attribute, so groups added by later WithGroup
  // calls do not enclose it. Lazy values stay uncomputed here and are resolved again for each
  // record.
  for (Attr& attr : attrs)
    derived->attrs_.push_back(ScopedAttr{std::move(attr), groups_.size()});
  return derived;
}

HandlerPtr JsonHandler::WithGroup(std::string_view name) const {
  // An empty name adds no level and returns this same handler, which must therefore be owned by a
  // shared_ptr.
  if (name.empty()) return shared_from_this();
  auto derived = std::make_shared<JsonHandler>(writer_, options_);
  derived->attrs_ = attrs_;
  derived->groups_ = groups_;
  derived->groups_.emplace_back(name);
  return derived;
}

}  // namespace belmoric::logging
