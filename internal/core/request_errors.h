#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace belmoric::core {

// The refusals a requester tells apart by their identity (base::Is). A handler's error crosses the
// bus as its text, so the requester's side makes the error again from that text: a text that is
// one of these, or one of these followed by ": " and more, is that refusal.
inline const base::Error ErrConfigKeyNotFound("config key not found");

// The error a handler's reply carried as `text`, with its identity when it is one of the above.
inline base::Error RequestErrorFromText(std::string text) {
  const std::string_view known = ErrConfigKeyNotFound.Message();
  const std::string_view got = text;
  if (got == known || (got.starts_with(known) && got.substr(known.size()).starts_with(": "))) {
    return base::WrapWithMessage(ErrConfigKeyNotFound, std::move(text));
  }
  return base::Error(std::move(text));
}

}  // namespace belmoric::core
