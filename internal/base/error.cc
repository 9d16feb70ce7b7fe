/*
 * Adds links to an error's chain of causes and searches that chain. Links are immutable nodes that
 * share their causes, so wrapping copies no chain and leaves the cause as it was.
 */
#include "internal/base/error.h"

namespace belmoric::base {

Error WrapWithMessage(const Error& cause, std::string message) {
  return Error(std::make_shared<const Error::Node>(std::move(message), cause.node_));
}

Error WrapBoth(const Error& first, const Error& second, std::string message) {
  return Error(std::make_shared<const Error::Node>(std::move(message), first.node_, std::any{},
                                                   second.node_));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string message;
  message.reserve(context.size() + 2 + cause.Message().size());
  message.append(context).append(": ").append(cause.Message());
  return WrapWithMessage(cause, std::move(message));
}

bool Is(const Error& err, const Error& target) {
  std::optional<Error> current = err;
  while (current) {
    if (current->SameAs(target)) return true;
    // The second cause starts a branch of its own, searched to its end by recursion while the loop
    // follows the first cause.
    if (auto second = current->UnwrapSecond(); second && Is(*second, target)) return true;
    current = current->Unwrap();
  }
  return false;
}

}  // namespace belmoric::base
