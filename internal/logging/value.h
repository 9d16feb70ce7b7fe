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
#include "internal/logging/short_append.h"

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
  // A string whose text belongs to the caller; see Borrow.
  struct Borrowed {
    std::string_view text;
  };
  using Group = std::vector<Attr>;
  using Lazy = std::function<Value()>;
  using Storage =
      std::variant<Nil, bool, std::int64_t, std::uint64_t, double, std::string, Borrowed,
                   std::chrono::nanoseconds, Time, base::Error, Group, Lazy, nlohmann::json>;

  Value() = default;
  Value(Nil);
  Value(std::nullopt_t);
  Value(bool v);
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T v);
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T v);
  template <std::floating_point T>
  Value(T v);
  Value(std::string v);
  Value(std::string_view v);
  Value(const char* v);
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> v);
  Value(std::chrono::system_clock::time_point v);
  Value(base::Error v);
  Value(const std::optional<base::Error>& v);
  Value(Group v);
  Value(Lazy v);
  Value(nlohmann::json v);
  Value(const std::vector<std::string>& v);

  // A string value that refers to `text` instead of holding a copy, for a record that lives no
  // longer than the call that logs it. Copying the value copies the text, so whatever keeps a
  // record (or a value of it) beyond that call owns what it keeps; moving it keeps the reference.
  static Value Borrow(std::string_view text);
  // This value for a record built while it lives: a string refers to this value's text, anything
  // else is copied.
  Value View() const;

  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) = default;
  Value& operator=(Value&&) = default;

  const Storage& storage() const { return storage_; }

  template <class T>
  const T* As() const {
    return std::get_if<T>(&storage_);
  }

  // The text of a string value, held or borrowed.
  std::optional<std::string_view> AsString() const {
    if (const std::string* held = As<std::string>()) return *held;
    if (const Borrowed* borrowed = As<Borrowed>()) return borrowed->text;
    return std::nullopt;
  }

  bool IsLazy() const { return std::holds_alternative<Lazy>(storage_); }

  // The value itself, with on-demand values computed (repeatedly, until a plain value results).
  Value Resolve() const;

 private:
  static Storage Owned(const Storage& storage);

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

// Defined here, not in the class: each builds, copies or destroys the variant, and with it the
// vector of a group, whose element type is complete only from here on.
inline Value::Value(Nil) {}
inline Value::Value(std::nullopt_t) {}
inline Value::Value(bool v) : storage_(v) {}
template <std::signed_integral T>
requires(!std::same_as<T, bool>) Value::Value(T v) : storage_(static_cast<std::int64_t>(v)) {}
template <std::unsigned_integral T>
requires(!std::same_as<T, bool>) Value::Value(T v) : storage_(static_cast<std::uint64_t>(v)) {}
template <std::floating_point T>
Value::Value(T v) : storage_(static_cast<double>(v)) {}
inline Value::Value(std::string v) : storage_(std::move(v)) {}
inline Value::Value(std::string_view v) : storage_(std::string(v)) {}
inline Value::Value(const char* v) : storage_(std::string(v)) {}
template <class Rep, class Period>
Value::Value(std::chrono::duration<Rep, Period> v)
    : storage_(std::chrono::duration_cast<std::chrono::nanoseconds>(v)) {}
inline Value::Value(std::chrono::system_clock::time_point v) : storage_(Time{v}) {}
inline Value::Value(base::Error v) : storage_(std::move(v)) {}
inline Value::Value(const std::optional<base::Error>& v) {
  if (v) storage_ = *v;
}
inline Value::Value(Group v) : storage_(std::move(v)) {}
inline Value::Value(Lazy v) : storage_(std::move(v)) {}
inline Value::Value(nlohmann::json v) : storage_(std::move(v)) {}
inline Value::Value(const std::vector<std::string>& v) : storage_(nlohmann::json(v)) {}

inline Value Value::Borrow(std::string_view text) {
  Value value;
  value.storage_ = Borrowed{text};
  return value;
}

inline Value Value::View() const {
  if (const std::string* text = As<std::string>()) return Borrow(*text);
  return *this;
}

inline Value::Value(const Value& other) : storage_(Owned(other.storage_)) {}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) storage_ = Owned(other.storage_);
  return *this;
}

inline Value::Storage Value::Owned(const Storage& storage) {
  if (const Borrowed* borrowed = std::get_if<Borrowed>(&storage)) {
    return std::string(borrowed->text);
  }
  return storage;
}

// A group attribute: members nested under `key` (or at the current level when `key` is empty).
inline Attr GroupAttr(std::string key, std::vector<Attr> members) {
  return Attr{std::move(key), Value(Value::Group(std::move(members)))};
}

// An attribute whose value is only computed when a handler writes it.
inline Attr LazyAttr(std::string_view key, Value::Lazy compute) {
  return Attr{ShortString(key), Value(std::move(compute))};
}

namespace detail {

template <class T>
inline constexpr bool kIsAttr = std::is_same_v<std::remove_cvref_t<T>, Attr>;

template <class T, class D = std::remove_cvref_t<T>>
inline constexpr bool kIsText =
    std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> ||
    std::is_same_v<std::decay_t<D>, const char*> || std::is_same_v<std::decay_t<D>, char*>;

// How a value argument becomes part of a record: copied into attributes that outlive the call,
// or, with `kBorrow` (the record of a logging call, gone when the call returns), with its text
// borrowed from the argument, which lives until the call's full expression ends.
template <bool kBorrow, class Val>
Value ArgValue(Val&& value) {
  if constexpr (kBorrow && kIsText<Val>) {
    return Value::Borrow(std::string_view(value));
  } else {
    return Value(std::forward<Val>(value));
  }
}

// A character array (a literal key or value) as a view, made where the logging call is written:
// there a literal's length is known while compiling, where the record is built it would be
// counted again. Anything else passes as it is.
template <class T>
decltype(auto) LiteralAsView(T&& arg) {
  using Held = std::remove_reference_t<T>;
  if constexpr (std::is_array_v<Held> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<Held>>, char>) {
    return std::string_view(arg);
  } else {
    return std::forward<T>(arg);
  }
}

template <bool kBorrow>
void AppendArgs(std::vector<Attr>&) {}

template <bool kBorrow, class Key, class Val, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, Key&& key, Val&& value, Rest&&... rest);

// Arguments are ready-made attributes or alternating key and value, as in a Go slog call.
template <bool kBorrow, class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, First&& first, Rest&&... rest) {
  if constexpr (kIsAttr<First>) {
    out.push_back(std::forward<First>(first));
    AppendArgs<kBorrow>(out, std::forward<Rest>(rest)...);
  } else {
    static_assert(sizeof...(Rest) > 0, "a log key needs a value after it");
    AppendKeyValue<kBorrow>(out, std::forward<First>(first), std::forward<Rest>(rest)...);
  }
}

// Converts to what `make` returns, so that emplace_back builds it in the vector's own slot instead
// of moving a finished one there: an attribute's move costs a call for its key and one for its
// value, and a record moves several.
template <class Make>
struct InPlace {
  Make make;
  operator std::invoke_result_t<Make&>() { return make(); }
};

template <bool kBorrow, class Key, class Val, class... Rest>
void AppendKeyValue(std::vector<Attr>& out, Key&& key, Val&& value, Rest&&... rest) {
  static_assert(std::is_convertible_v<Key, std::string_view>, "a log key must be a string");
  out.emplace_back(InPlace{[&] {
    return Attr{ShortString(key), ArgValue<kBorrow>(std::forward<Val>(value))};
  }});
  AppendArgs<kBorrow>(out, std::forward<Rest>(rest)...);
}

}  // namespace detail

template <class... Args>
std::vector<Attr> MakeAttrs(Args&&... args) {
  std::vector<Attr> attrs;
  attrs.reserve(sizeof...(Args));
  detail::AppendArgs</*kBorrow=*/false>(attrs, std::forward<Args>(args)...);
  return attrs;
}

}  // namespace belmoric::logging
