#include "internal/logging/simple_text_handler.h"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "internal/base/go_quote.h"
#include "internal/base/rfc3339.h"
#include "internal/logging/hidden_attributes.h"
#include "internal/logging/level.h"

namespace belmoric::logging {
namespace {

bool NeedsQuoting(std::string_view text) {
  return text.find_first_of(" \t\n\r") != std::string_view::npos;
}

void appendAttr(std::string& out, const Value& value) {
  if (const std::string* text = value.As<std::string>(); text && NeedsQuoting(*text)) {
    base::AppendGoQuote(out, *text);
    return;
  }
  AppendValueText(out, value);
}

std::string appendGroup(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string joined;
  joined.reserve(path.size() + 1 + name.size());
  joined.append(path).append(".").append(name);
  return joined;
}

// The key as written in the line: the group path and the key joined by ".", or the path alone
// for an empty key.
std::string qualifyAttrKey(std::string_view path, const std::string& key) {
  if (path.empty()) return key;
  if (key.empty()) return std::string(path);
  return appendGroup(path, key);
}

}  // namespace

// The attributes of one record in output order, each qualified key once.
class SimpleTextHandler::LineBuilder {
 public:
  LineBuilder(const SimpleTextHandler& handler, Level level)
      : mute_(handler.GetMuteAllAttributes()),
        show_all_((level == kLevelDebug || level == kLevelTrace) && handler.debug_show_all_ == 1) {
    entries_.reserve(8);
    values_.reserve(128);
  }

  void collectAttr(const Attr& attr, std::string_view path) {
    if (attr.value.IsLazy()) {
      collectResolvedAttr(attr.key, attr.value.Resolve(), path);
    } else {
      collectResolvedAttr(attr.key, attr.value, path);
    }
  }

  void AppendTo(std::string& line) const {
    for (const Entry& entry : entries_) {
      line += ' ';
      line += entry.key;
      line += '=';
      line.append(values_, entry.begin, entry.end - entry.begin);
    }
  }

 private:
  // A value is the range [begin, end) of values_: all texts of a line share one buffer, and a
  // repeated key's entry moves to the later text.
  struct Entry {
    std::string key;
    std::size_t begin;
    std::size_t end;
  };

  void collectResolvedAttr(const std::string& key, const Value& value, std::string_view path) {
    if (const auto* members = value.As<Value::Group>()) {
      const std::string inner = qualifyAttrKey(path, key);
      for (const Attr& member : *members)
        collectAttr(member, inner);
      return;
    }
    std::string qualified = qualifyAttrKey(path, key);
    if (qualified.empty()) return;
    // Outside any group the qualified key is the key itself: one test is enough.
    if (!shouldShowAttribute(key) || (!path.empty() && !shouldShowAttribute(qualified))) return;
    const std::size_t begin = values_.size();
    appendAttr(values_, value);
    const std::size_t end = values_.size();
    for (Entry& entry : entries_) {
      if (entry.key == qualified) {
        entry.begin = begin;
        entry.end = end;
        return;
      }
    }
    entries_.push_back(Entry{std::move(qualified), begin, end});
  }

  bool shouldShowAttribute(std::string_view key) const {
    if (key == "timestamp") return false;
    return !(mute_ && !show_all_ && IsHiddenAttributeKey(key));
  }

  const bool mute_;
  const bool show_all_;
  std::vector<Entry> entries_;
  std::string values_;
};

SimpleTextHandler::SimpleTextHandler(std::shared_ptr<Writer> writer, HandlerOptions options,
                                     bool mute_all, std::int64_t debug_show_all)
    : writer_(std::move(writer)),
      options_(options),
      mute_all_(mute_all),
      debug_show_all_(debug_show_all) {}

bool SimpleTextHandler::Enabled(Level level) const {
  return level >= options_.MinLevel();
}

base::Result<> SimpleTextHandler::Handle(const Record& record) const {
  std::string line;
  line.reserve(256 + record.message.size());
  base::AppendRFC3339(line, record.time, base::TimeZone::kLocal);
  line += " [";
  line += levelString(record.level);
  line += "] ";
  line += record.message;
  LineBuilder attrs(*this, record.level);
  for (const scopedAttr& bound : attrs_)
    attrs.collectAttr(bound.attr, bound.path);
  for (const Attr& attr : record.attrs)
    attrs.collectAttr(attr, path_);
  attrs.AppendTo(line);
  line += '\n';
  return writer_->Write(line);
}

std::shared_ptr<SimpleTextHandler> SimpleTextHandler::Derive() const {
  auto derived = std::make_shared<SimpleTextHandler>(writer_, options_, GetMuteAllAttributes(),
                                                     debug_show_all_);
  derived->attrs_ = attrs_;
  derived->path_ = path_;
  return derived;
}

HandlerPtr SimpleTextHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto derived = Derive();
  derived->attrs_.reserve(attrs_.size() + attrs.size());
  for (Attr& attr : attrs)
    derived->attrs_.push_back(scopedAttr{std::move(attr), path_});
  return derived;
}

HandlerPtr SimpleTextHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto derived = Derive();
  derived->path_ = appendGroup(path_, name);
  return derived;
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandler(std::shared_ptr<Writer> writer,
                                                        HandlerOptions options) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), options, false, 1);
}

std::shared_ptr<SimpleTextHandler> NewSimpleTextHandlerWithConfig(std::shared_ptr<Writer> writer,
                                                                  HandlerOptions options,
                                                                  const Config& config) {
  return std::make_shared<SimpleTextHandler>(std::move(writer), options, config.MuteAttrs == 1,
                                             config.DebugShowAll);
}

}  // namespace belmoric::logging
