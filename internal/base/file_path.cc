/*
 * Rewrites, joins, splits and compares slash-separated paths as text. Joining and PathDir pass
 * their result through PathClean, and PathRel cleans both paths first, so that equivalent
 * spellings compare equal. PathBase and PathExt work on the path as given. PathExt returns a view
 * into the caller's text, which must outlive it.
 */
#include "internal/base/file_path.h"

namespace belmoric::base {

std::string PathClean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t read = 0;
  // Length of `out` below which a ".." may not remove anything: the root, or the leading ".."
  // elements of a relative path.
  size_t floor = 0;
  if (rooted) {
    out += '/';
    read = 1;
    floor = 1;
  }
  while (read < n) {
    if (path[read] == '/') {
      ++read;
    } else if (path[read] == '.' && (read + 1 == n || path[read + 1] == '/')) {
      ++read;
    } else if (path[read] == '.' && path[read + 1] == '.' &&
               (read + 2 == n || path[read + 2] == '/')) {
      // A "." that ends the path was taken by the branch before, so the condition's read of
      // path[read + 1] stays within the path.
      read += 2;
      if (out.size() > floor) {
        // Cuts the last element together with the slash before it: "abc/def" is cut at index 3 and
        // leaves "abc". With "/abc" the scan stops at the floor, 1, so the root's slash stays.
        size_t end = out.size() - 1;
        while (end > floor && out[end] != '/')
          --end;
        out.resize(end);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        floor = out.size();
      }
    } else {
      // The root's slash already separates the first name, so a rooted path gets a separator only
      // once it is longer than that.
      if (out.size() > (rooted ? 1u : 0u)) out += '/';
      while (read < n && path[read] != '/')
        out += path[read++];
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {

template <class Parts>
std::string JoinNonEmpty(const Parts& parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // PathClean would turn the empty text into ".".
  if (joined.empty()) return "";
  return PathClean(joined);
}

}  // namespace

std::string PathJoinViews(std::initializer_list<std::string_view> parts) {
  return JoinNonEmpty(parts);
}

std::string PathJoin(const std::vector<std::string>& parts) {
  return JoinNonEmpty(parts);
}

std::string PathBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string PathDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash is kept in the part to clean, so that "/a" leaves "/" and not an empty text, which
  // would become ".".
  return PathClean(slash == std::string_view::npos ? std::string_view()
                                                   : path.substr(0, slash + 1));
}

std::string_view PathExt(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool PathIsAbs(std::string_view path) {
  return !path.empty() && path[0] == '/';
}

Result<std::string> PathRel(std::string_view base_path, std::string_view target_path) {
  auto refuse = [&] {
    return Fail(Error("Rel: can't make " + std::string(target_path) + " relative to " +
                      std::string(base_path)));
  };
  std::string base = PathClean(base_path);
  const std::string target = PathClean(target_path);
  if (base == target) return std::string(".");
  if (base == ".") base.clear();
  if (PathIsAbs(base) != PathIsAbs(target)) return refuse();

  // Step over the leading elements that both share.
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  const size_t bl = base.size(), tl = target.size();
  while (true) {
    while (bi < bl && base[bi] != '/')
      ++bi;
    while (ti < tl && target[ti] != '/')
      ++ti;
    // Whole elements are compared, so "ab/cd" and "ab/cde" share only "ab". The two paths are
    // known to differ, so a mismatch must come, at the latest when one has run out and gives an
    // empty element.
    if (std::string_view(target).substr(t0, ti - t0) !=
        std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing above a ".." of the base would need to know what lies above it.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return refuse();
  if (b0 == bl) return target.substr(t0);

  // One ".." for the first element left of the base and one more for each slash after it: from
  // "a/b/c/d" to "a/b", "c/d" is left and gives "../..".
  std::string out = "..";
  for (size_t i = b0; i < bl; ++i) {
    if (base[i] == '/') out += "/..";
  }
  if (t0 != tl) {
    out += '/';
    out.append(target, t0);
  }
  return out;
}

}  // namespace belmoric::base
