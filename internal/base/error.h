#pragma once

#include <fmt/format.h>

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace belmoric::base {

// An error value: a message, an optional wrapped cause and an optional typed detail.
//
// Every Error constructed from a message has an identity of its own; copies share it. Sentinels
// are Errors kept in a variable and compared with Is(), which walks the chain of causes the way
// a "%w" wrap is walked.
class Error {
 public:
  explicit Error(std::string message) : node_(std::make_shared<const Node>(std::move(message))) {}

  // The full text, causes included where the wrap put them.
  const std::string& Message() const { return node_->message; }

  // The wrapped cause, if any.
  std::optional<Error> Unwrap() const {
    if (!node_->cause) return std::nullopt;
    return Error(node_->cause);
  }

  // The second wrapped cause of an error made by WrapBoth.
  std::optional<Error> UnwrapSecond() const {
    if (!node_->second) return std::nullopt;
    return Error(node_->second);
  }

  // The typed detail attached to this link of the chain, if it is a T.
  template <class T>
  const T* Detail() const {
    return std::any_cast<T>(&node_->detail);
  }

  // An error carrying a typed detail, found again with As<T>().
  template <class T>
  static Error WithDetail(std::string message, T detail,
                          const std::optional<Error>& cause = std::nullopt) {
    return Error(std::make_shared<const Node>(std::move(message), cause ? cause->node_ : nullptr,
                                              std::any(std::move(detail))));
  }

  // True when both are the same error value (not merely the same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    explicit Node(std::string m, std::shared_ptr<const Node> c = nullptr, std::any d = {},
                  std::shared_ptr<const Node> s = nullptr)
        : message(std::move(m)), cause(std::move(c)), detail(std::move(d)), second(std::move(s)) {}
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
    std::shared_ptr<const Node> second;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  friend Error WrapWithMessage(const Error& cause, std::string message);
  friend Error WrapBoth(const Error& first, const Error& second, std::string message);

  std::shared_ptr<const Node> node_;
};

// A new error from a format string, with no cause ("fmt.Errorf" without %w).
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An error whose text is `message` and whose chain continues with `cause`: the form of every
// "%w" wrap whose text is not simply "<context>: <cause>".
Error WrapWithMessage(const Error& cause, std::string message);

// An error whose text is `message` and whose chain continues with both causes, as a Go error
// formatted with two "%w": Is and As search `first` and its causes, then `second` and its causes.
Error WrapBoth(const Error& first, const Error& second, std::string message);

// "<context>: <cause>", keeping the cause in the chain.
Error Wrap(const Error& cause, std::string_view context);

// As Wrap, with a formatted context.
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// True when `target` is `err` or any error in its chain of causes.
bool Is(const Error& err, const Error& target);

// The first detail of type T in the chain of `err`.
template <class T>
const T* As(const Error& err) {
  std::optional<Error> current = err;
  while (current) {
    if (const T* detail = current->Detail<T>()) return detail;
    if (auto second = current->UnwrapSecond()) {
      if (const T* detail = As<T>(*second)) return detail;
    }
    current = current->Unwrap();
  }
  return nullptr;
}

}  // namespace belmoric::base

template <>
struct fmt::formatter<belmoric::base::Error> : fmt::formatter<std::string_view> {
  auto format(const belmoric::base::Error& err, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
