#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace belmoric::logging {

struct Attr;

// The value of a log attribute. Kinds follow the structured-logging model: scalars, durations,
// wall times, errors (possibly absent), groups of attributes, values computed on demand, and
// "any" values (lists, maps, numbers of a dynamic document) kept as a JSON tree.
class Value {
 public:
  // A value that prints as <nil>: an absent error, a null pointer.
  struct Nil {};
  struct Time {
    std::chrono::system_clock::time_point at;
  };
  using Group = std::vector<Attr>;
  using Lazy = std::function<Value()>;
  using Storage =
      std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string,
                   std::chrono::nanoseconds, Time, base::Error, Group, Lazy, nlohmann::json>;

  Value() = default;
  Value(Nil) {}
  Value(std::nullopt_t) {}
  Value(bool v) : storage_(v) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : storage_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v) : storage_(static_cast<std::uint64_t>(v)) {}
  template <std::floating_point T>
  Value(T v) : storage_(static_cast<double>(v)) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> v)
      : storage_(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
  Value(std::chrono::system_clock::time_point v) : storage_(Time{v}) {}
  Value(base::Error v) : storage_(std::move(v)) {}
  Value(const std::optional<base::Error>& v) {
    if (v) storage_ = *v;
  }
  Value(Group v) : storage_(std::move(v)) {}
  Value(Lazy v) : storage_(std::move(v)) {}
  Value(nlohmann::json v) : storage_(std::move(v)) {}
  Value(const std::vector<std::string>& v) : storage_(nlohmann::json(v)) {}

  const Storage& storage() const { return storage_; }

  template <class T>
  const T* As() const {
    return std::get_if<T>(&storage_);
  }

  bool IsLazy() const { return std::holds_alternative<Lazy>(storage_); }

  // The value itself, with on-demand values computed (repeatedly, until a plain value results).
  Value Resolve() const;

 private:
  Storage storage_;
};

// The text form of a plain value as the text output writes it, a string unquoted. Groups and
// values computed on demand add nothing: resolve and open them first.
void AppendValueText(std::string& out, const Value& value);

// One key/value pair of a record.
struct Attr {
  std::string key;
  Value value;
};

// A group attribute: members nested under `key` (or at the current level when `key` is empty).
inline Attr GroupAttr(std::string key, std::vector<Attr> members) {
  return Attr{std::move(key), Value(Value::Group(std::move(members)))};
}

// An attribute whose value is only computed when a handler writes it.
inline Attr LazyAttr(std::string key, Value::Lazy compute) {
  return Attr{std::move(key), Value(std::move(compute))};
}

namespace detail {

template <class T>
inline constexpr bool kIsAttr = std::is_same_v<std::remove_cvref_t<T>, Attr>;

inline void AppendArgs(std::vector<Attr>&) {}

template <class Key, class Val, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, Key&& key, Val&& value, Rest&&... rest);

// Arguments are ready-made attributes or alternating key and value, as in a Go slog call.
template <class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, First&& first, Rest&&... rest) {
  if constexpr (kIsAttr<First>) {
    out.push_back(std::forward<First>(first));
    AppendArgs(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) > 0, "a log key needs a value after it");
    AppendKeyValue(out, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
}

template <class Key, class Val, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, Key&& key, Val&& value, Rest&&... rest) {
  static_assert(std::is_convertible_v<Key, std::string_view>, "a log key must be a string");
  out.push_back(Attr{std::string(std::string_view(key)), Value(std::forward<Val>(value))});
  AppendArgs(out, std::forward<Rest>(rest)...);
}

}  // namespace detail

template <class... Args>
std::vector<Attr> MakeAttrs(Args&&... args) {
  std::vector<Attr> attrs;
  attrs.reserve(sizeof...(Args));
  detail::AppendArgs(attrs, std::forward<Args>(args)...);
  return attrs;
}

}  // namespace belmoric::logging
