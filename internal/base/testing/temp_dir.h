#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace belmoric::base::testing {

// A fresh directory under the system temporary directory for one test, removed with everything
// in it (read-only entries included) when the test ends.
class TempDir {
 public:
  TempDir();
  // The same, directly below `parent` instead.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of `name` inside the directory, as text.
  std::string File(std::string_view name) const { return (path_ / name).string(); }

  // Writes `text` to `name` (creating its parent directories) with exactly the permission bits
  // `mode`; returns its path.
  std::string Write(std::string_view name, std::string_view text, mode_t mode = 0644) const;
  // The whole content of `name`; empty when it cannot be read.
  std::string Read(std::string_view name) const;
  // The permission bits of `name`; 0 when it does not exist.
  mode_t Mode(std::string_view name) const;
  // The names directly inside the directory.
  std::set<std::string> Entries() const;

 private:
  std::filesystem::path path_;
};

// A fresh TempDir that, like every directory above it, only the test's user and root can change,
// whatever machine the test runs on: as root directly below "/", otherwise in the system
// temporary directory, which then has to be so. Without `dir`, and `why` saying so, where there is
// none.
struct ClosedTempDir {
  ClosedTempDir();
  std::optional<TempDir> dir;
  std::string why;
};

}  // namespace belmoric::base::testing
