/*
 * Pins the exact wording of OS errors and what can be found in their chains. Tables of errno
 * values go through ErrnoText and PathError, and the results are compared by text, by identity and
 * by the errno carried. The last checks wrap such an error once more, to show that its identity
 * survives another layer.
 */
#include "internal/base/os_error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace belmoric::base {
namespace {

// The rows cover each way through ErrnoText. An ordinary leading capital is lowered; EDOTDOT keeps
// its case because its second letter is a capital too; 0 is not positive and 4095 has no
// description, so both become "errno N".
TEST(OsErrorTest, ErrnoTexts) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {EPERM, "operation not permitted"},
      {ENOENT, "no such file or directory"},
      {EIO, "input/output error"},
      {EAGAIN, "resource temporarily unavailable"},
      {ENOMEM, "cannot allocate memory"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {EXDEV, "invalid cross-device link"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EINVAL, "invalid argument"},
      {ENOSPC, "no space left on device"},
      {EROFS, "read-only file system"},
      {EPIPE, "broken pipe"},
      {ENAMETOOLONG, "file name too long"},
      {ENOTEMPTY, "directory not empty"},
      {ELOOP, "too many levels of symbolic links"},
      {EOPNOTSUPP, "operation not supported"},
      {ECONNREFUSED, "connection refused"},
      {ETIMEDOUT, "connection timed out"},
      {EDOTDOT, "RFS specific error"},
      {0, "errno 0"},
      {4095, "errno 4095"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrnoText(c.code), c.text) << c.code;
}

TEST(OsErrorTest, PathErrorTextIdentityAndErrno) {
  const struct {
    int code;
    const char* text;
    // Null when the errno maps to none of the three identities.
    const Error* identity;
  } cases[] = {
      {ENOENT, "open /p: no such file or directory", &ErrNotExist},
      {EEXIST, "open /p: file exists", &ErrExist},
      {ENOTEMPTY, "open /p: directory not empty", &ErrExist},
      {EACCES, "open /p: permission denied", &ErrPermission},
      {EPERM, "open /p: operation not permitted", &ErrPermission},
      {EISDIR, "open /p: is a directory", nullptr},
  };
  const Error* identities[] = {&ErrNotExist, &ErrExist, &ErrPermission};
  for (const auto& c : cases) {
    const Error err = PathError("open", "/p", c.code);
    EXPECT_EQ(err.Message(), c.text);
    // Asks about all three, so a wrong extra match fails as well: EEXIST must match ErrExist and
    // neither of the others, and the null of EISDIR demands three times false.
    for (const Error* identity : identities) {
      EXPECT_EQ(Is(err, *identity), identity == c.identity)
          << c.text << " / " << identity->Message();
    }
    const Errno* code = As<Errno>(err);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->code, c.code);
  }
  EXPECT_EQ(Wrap(PathError("stat", "/x", ENOENT), "failed to read").Message(),
            "failed to read: stat /x: no such file or directory");
  EXPECT_TRUE(Is(Wrap(PathError("stat", "/x", ENOENT), "failed"), ErrNotExist));
  EXPECT_EQ(ErrnoError(ENOENT).Message(), "no such file or directory");
}

}  // namespace
}  // namespace belmoric::base
