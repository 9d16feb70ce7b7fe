/*
 * Creates a uniquely named directory for each object, fills and inspects it through paths joined
 * to path_, and deletes the tree in the destructor.
 */
#include "internal/base/testing/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "internal/base/own_file.h"

namespace belmoric::base::testing {

namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  std::string pattern = (parent / "belmoric-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs a writable buffer, and afterwards pattern holds
  // the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ClosedTempDir::ClosedTempDir() {
  if (::geteuid() == 0) {
    dir.emplace("/");
    return;
  }
  dir.emplace();
  if (auto own = CheckOwnDirectory(dir->path().string()); !own) {
    why = own.error().Message();
    // Destroys the directory just made, so that an empty dir goes with a filled why.
    dir.reset();
  }
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may leave read-only or unreadable directories behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a symlink, which would alter a target that may lie outside this
    // tree.
    if (!it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

std::string TempDir::Write(std::string_view name, std::string_view text, mode_t mode) const {
  const fs::path file = path_ / name;
  fs::create_directories(file.parent_path());
  {
    // The inner scope closes the stream, flushing the text, before chmod sets the mode, which
    // unlike a creation mode is not narrowed by the umask.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(file.c_str(), mode);
  return file.string();
}

std::string TempDir::Read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t TempDir::Mode(std::string_view name) const {
  struct stat st {};
  if (::stat((path_ / name).c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the set-id and sticky bits: 0100644 gives 0644.
  return st.st_mode & 07777;
}

std::set<std::string> TempDir::Entries() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace belmoric::base::testing
