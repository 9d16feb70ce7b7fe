#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace belmoric::base {

// Identities of the common file-system failures, for base::Is: ENOENT is ErrNotExist, EEXIST and
// ENOTEMPTY are ErrExist, EACCES and EPERM are ErrPermission.
inline const Error ErrNotExist("file does not exist");
inline const Error ErrExist("file already exists");
inline const Error ErrPermission("permission denied");

// The errno behind an OS error, found with base::As<Errno>.
struct Errno {
  int code;
};

// The system's text for an errno with a lower-case first letter, as the agent writes OS errors
// ("no such file or directory", "permission denied"); "errno N" for a number without a text.
// Independent of the process locale.
std::string ErrnoText(int code);

// An error whose text is ErrnoText(code), carrying Errno and, where one applies, the identity.
Error ErrnoError(int code);

// "<op> <path>: <errno text>", for example "open /p: no such file or directory", with the same
// chain as ErrnoError.
Error PathError(std::string_view op, std::string_view path, int code);

}  // namespace belmoric::base
