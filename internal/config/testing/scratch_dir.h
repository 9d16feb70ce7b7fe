/*
 * Gives a test a directory of its own and helpers to write, read and inspect files in it by
 * relative name. The constructor creates the directory and the destructor removes it, so paths
 * taken from the object are of use only while it lives.
 */
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace belmoric::config::testing {

// A temporary directory for one test, removed with everything in it when the test ends.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "belmoric-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    // The overload taking an error code reports failure without throwing, which a destructor must
    // not do.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would remove the same directory a second time, while the other object still uses it.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  // Writes `text` to `name` with exactly the permission bits `mode`.
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0644) const {
    std::string file = File(name);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    {
      // The inner scope closes and flushes the stream before the mode is set.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    ::chmod(file.c_str(), mode);
    return file;
  }

  std::string Read(const std::string& name) const {
    std::ifstream in(File(name), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  mode_t Mode(const std::string& name) const {
    struct stat st {};
    if (::stat(File(name).c_str(), &st) != 0) return 0;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }

  // The names directly inside the directory.
  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

 private:
  std::string path_;
};

}  // namespace belmoric::config::testing
