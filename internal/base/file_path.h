#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// Lexical operations on slash-separated paths, as the Go path rules define them on Linux. None of
// them touches the file system or follows links.
namespace belmoric::base {

// The shortest equivalent path: repeated slashes become one, "." elements go, each ".." removes
// the element before it (at the root it is dropped, in a relative path that has nothing left to
// remove it stays), no trailing slash; "." for an empty result.
std::string PathClean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when every part is empty.
std::string PathJoin(const std::vector<std::string>& parts);
std::string PathJoinViews(std::initializer_list<std::string_view> parts);
template <class... Parts>
std::string PathJoin(std::string_view first, const Parts&... rest) {
  return PathJoinViews({first, std::string_view(rest)...});
}

// The last element, trailing slashes ignored: "." for "", "/" for a path of slashes only.
std::string PathBase(std::string_view path);

// Everything before the last element, cleaned: "." when there is no slash.
std::string PathDir(std::string_view path);

// The suffix from the last "." of the last element, "" when it has none: "a/b.tar.gz" gives ".gz".
std::string_view PathExt(std::string_view path);

bool PathIsAbs(std::string_view path);

// A path that leads from `base` to `target` when joined to `base`. Both must be absolute or both
// relative, and `base` must not need to climb out of an unknown ".." prefix; otherwise fails with
// "Rel: can't make <target> relative to <base>".
Result<std::string> PathRel(std::string_view base, std::string_view target);

}  // namespace belmoric::base
