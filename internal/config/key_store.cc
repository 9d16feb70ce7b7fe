/*
 * Keeps settings as flat, lower-cased dotted keys in four layers and turns them back into sections
 * when read. Writing spreads a section into leaves; reading looks for the exact key from the
 * highest layer down and, failing that, gathers the leaves below it. Each public call lower-cases
 * its key first, and the private helpers rely on that.
 */
#include "internal/config/key_store.h"

#include <algorithm>
#include <vector>

#include "internal/config/text.h"

namespace belmoric::config {
namespace {

constexpr std::array kLayersHighestFirst = {Layer::kRunTime, Layer::kOverrideFile, Layer::kMainFile,
                                            Layer::kDefaults};

// The keys of `leaves` that lie below `key` ("key." followed by anything).
template <class Fn>
void ForEachBelow(const Leaves& leaves, const std::string& prefix, Fn&& fn) {
  // `prefix` ends in a dot, so the range for "agent." cannot take in "agent_x".
  for (auto it = leaves.lower_bound(prefix); it != leaves.end() && it->first.starts_with(prefix);
       ++it) {
    fn(it->first, it->second);
  }
}

void EraseKeyAndBelow(Leaves& leaves, const std::string& key) {
  leaves.erase(key);
  const std::string prefix = key + ".";
  auto first = leaves.lower_bound(prefix);
  auto last = first;
  while (last != leaves.end() && last->first.starts_with(prefix))
    ++last;
  leaves.erase(first, last);
}

void PutLeaves(Leaves& leaves, const std::string& key, const Value& value) {
  // Null is never stored, so setting a key to null only clears its run-time value and lets the
  // lower layers show again.
  if (value.is_null()) return;
  if (!value.is_object()) {
    leaves.insert_or_assign(key, value);
    return;
  }
  for (const auto& [name, member] : value.items()) {
    std::string lowered = ToLower(name);
    PutLeaves(leaves, key.empty() ? lowered : key + "." + lowered, member);
  }
}

}  // namespace

void KeyStore::Put(Layer layer, std::string_view key, const Value& value) {
  PutLeaves(mutable_layer(layer), ToLower(key), value);
}

std::optional<Value> KeyStore::Lookup(std::string_view key) const {
  const std::string lowered = ToLower(key);
  // An exact match in any layer, even the defaults, comes before a section: with a list under
  // "agent.plugins" in the defaults, a higher "agent.plugins.restart_policy" does not change what
  // "agent.plugins" returns.
  for (Layer which : kLayersHighestFirst) {
    const Leaves& leaves = layer(which);
    if (auto it = leaves.find(lowered); it != leaves.end()) return it->second;
  }

  // The remainder after "key." of every key below it, answered by its highest layer.
  std::map<std::string_view, const Value*> below;
  const std::string prefix = lowered + ".";
  for (Layer which : kLayersHighestFirst) {
    ForEachBelow(layer(which), prefix, [&](const std::string& full, const Value& value) {
      // emplace keeps the entry already present, so walking from the highest layer down makes the
      // highest one win. The views and pointers refer into the layers, which must not change
      // during the read.
      below.emplace(std::string_view(full).substr(prefix.size()), &value);
    });
  }
  if (below.empty()) return std::nullopt;

  // Shorter keys come first in key order, so a key that holds a value keeps it, and longer keys
  // that would need it to be a section are left out of this read.
  Value section = Value::object();
  for (const auto& [rest, value] : below) {
    std::vector<std::string_view> parts = SplitAll(rest, '.');
    Value* node = &section;
    bool placed = true;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value& child = (*node)[std::string(parts[i])];
      // No layer holds null or an object as a leaf, so null here means the child was just created,
      // and an object means a section under construction.
      if (child.is_null()) child = Value::object();
      if (!child.is_object()) {
        placed = false;
        break;
      }
      node = &child;
    }
    if (placed) (*node)[std::string(parts.back())] = *value;
  }
  return section;
}

void KeyStore::Set(std::string_view key, const Value& value) {
  const std::string lowered = ToLower(key);
  Leaves& runtime = mutable_layer(Layer::kRunTime);
  // Without this, setting "a" to {"c": 2} over {"b": 1} would leave "a.b" behind.
  EraseKeyAndBelow(runtime, lowered);
  PutLeaves(runtime, lowered, value);
}

bool KeyStore::HoldsKey(std::string_view key) const {
  return std::ranges::any_of(layers_, [&](const Leaves& l) { return l.contains(key); });
}

bool KeyStore::HoldsBelow(std::string_view key) const {
  const std::string prefix = std::string(key) + ".";
  return std::ranges::any_of(layers_, [&](const Leaves& l) {
    auto it = l.lower_bound(prefix);
    return it != l.end() && it->first.starts_with(prefix);
  });
}

base::Result<> KeyStore::Delete(std::string_view key) {
  const std::string lowered = ToLower(key);
  const std::vector<std::string_view> parts = SplitAll(lowered, '.');
  std::string prefix;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) prefix += '.';
    prefix += parts[i];
    const bool holds = HoldsKey(prefix);
    const bool holds_below = HoldsBelow(prefix);
    // Each parent must exist in some layer. A parent that is a value and also has keys below it is
    // passed through, so "agent.plugins.restart_policy" can be deleted although "agent.plugins"
    // holds a list.
    if (!holds && !holds_below) return base::Fail(base::Errorf("config key '{}' not found", key));
    if (holds && !holds_below) {
      return base::Fail(base::Errorf(
          "cannot delete value: intermediate key '{}' in path '{}' is not a map", parts[i], key));
    }
  }
  if (!HoldsKey(lowered) && !HoldsBelow(lowered)) {
    return base::Fail(base::Errorf("config key '{}' not found", key));
  }
  // The checks above count the defaults too, so deleting a key that only they hold succeeds and
  // changes nothing.
  for (Layer which : {Layer::kMainFile, Layer::kOverrideFile, Layer::kRunTime}) {
    EraseKeyAndBelow(mutable_layer(which), lowered);
  }
  return {};
}

}  // namespace belmoric::config
