#pragma once

#include <array>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace belmoric::config {

// A setting's value: text, boolean, integer, floating-point number, list or section (an object).
using Value = nlohmann::json;

// The sources of settings, lowest first; a higher layer wins for the same key.
enum class Layer { kDefaults = 0, kMainFile = 1, kOverrideFile = 2, kRunTime = 3 };

// Leaf keys (lower-cased, dotted) to their values, in key order so that every key below a prefix
// is one contiguous range.
using Leaves = std::map<std::string, Value, std::less<>>;

// The four layers of settings. Not synchronised: the process-wide store guards it.
class KeyStore {
 public:
  // Holds `value` under `key` in `layer`: a section is spread into leaf keys below `key`, an
  // empty section or an absent value adds nothing.
  void Put(Layer layer, std::string_view key, const Value& value);

  // The value of the highest layer holding the key itself, else a section assembled from the
  // keys below it, else nothing.
  std::optional<Value> Lookup(std::string_view key) const;

  // Replaces the run-time value of `key` and everything below it.
  void Set(std::string_view key, const Value& value);

  // Removes `key` and everything below it from every layer but the defaults.
  base::Result<> Delete(std::string_view key);

  const Leaves& layer(Layer which) const { return layers_[static_cast<std::size_t>(which)]; }

 private:
  Leaves& mutable_layer(Layer which) { return layers_[static_cast<std::size_t>(which)]; }
  bool HoldsKey(std::string_view key) const;
  bool HoldsBelow(std::string_view key) const;

  std::array<Leaves, 4> layers_;
};

}  // namespace belmoric::config
