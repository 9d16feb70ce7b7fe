#include "internal/base/os_error.h"

#include <errno.h>
#include <string.h>

#include <optional>

namespace belmoric::base {
namespace {

bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

std::optional<Error> IdentityOf(int code) {
  switch (code) {
    case ENOENT:
      return ErrNotExist;
    case EEXIST:
    case ENOTEMPTY:
      return ErrExist;
    case EACCES:
    case EPERM:
      return ErrPermission;
    default:
      return std::nullopt;
  }
}

}  // namespace

std::string ErrnoText(int code) {
  // strerrordesc_np gives the untranslated text, whatever locale the process runs in.
  const char* description = code > 0 ? strerrordesc_np(code) : nullptr;
  if (description == nullptr) return "errno " + std::to_string(code);
  std::string text = description;
  // Only a capital that starts an ordinary word is lowered; an acronym ("RFS specific error")
  // keeps its case.
  if (!text.empty() && IsUpper(text[0]) && (text.size() == 1 || !IsUpper(text[1]))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error ErrnoError(int code) {
  return Error::WithDetail(ErrnoText(code), Errno{code}, IdentityOf(code));
}

Error PathError(std::string_view op, std::string_view path, int code) {
  Error cause = ErrnoError(code);
  std::string message;
  message.reserve(op.size() + path.size() + cause.Message().size() + 3);
  message += op;
  message += ' ';
  message += path;
  message += ": ";
  message += cause.Message();
  return WrapWithMessage(cause, std::move(message));
}

}  // namespace belmoric::base
