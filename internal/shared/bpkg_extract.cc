/*
 * Unpacks a zstd-compressed tar package into a directory and checks the result against the
 * package's own manifest. The archive is opened once and streamed through the zstd reader into the
 * tar reader; its first entry must carry the expected identity before anything is created on disk.
 * Each later entry goes through Extraction::Entry, which applies the limits, vets type and name,
 * and then makes a directory or copies content through BufferedFile. Paths are walked from the
 * descriptor of the target directory, so OpenTarget must succeed before the first Entry. When the
 * stream ends, the manifest is compared with the collected names, and then entrypoints and helpers
 * get mode 0755.
 */
#include "internal/shared/bpkg_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"
#include "internal/shared/file_ops.h"
#include "internal/shared/tar_reader.h"
#include "internal/shared/version_store.h"
#include "internal/shared/zstd_reader.h"

namespace belmoric::shared {

namespace {

using base::GoQuote;

constexpr size_t kBufferSize = 1 << 20;

// The device and inode of the archive, which no entry may write over.
struct FileIdentity {
  // Inode numbers repeat across file systems, so the device is needed to tell two files apart.
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Splits on '/' and drops empty and "." parts: "a//./b/" gives "a" and "b", while "." gives
// nothing. A ".." would be kept as an ordinary part, so names from the archive must pass
// CheckedName first. The views point into the argument's storage and must not outlive it.
std::vector<std::string_view> Components(std::string_view relative) {
  std::vector<std::string_view> parts;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    // Must stop here when no slash is left: npos + 1 wraps to 0, so remove_prefix would take
    // nothing and the loop would never end.
    if (slash == std::string_view::npos) break;
    relative.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens (optionally creating) each directory of `parts` below `root`, refusing symbolic links.
// `root_path` names the directories in errors.
base::Result<base::UniqueFd> OpenDirs(int root, const std::string& root_path,
                                      const std::vector<std::string_view>& parts, bool create) {
  // The walk starts from a duplicate, so the caller keeps its own descriptor. With no parts, the
  // duplicate itself is the result.
  base::UniqueFd current(::dup(root));
  if (!current.valid()) return base::Fail(base::PathError("open", root_path, errno));
  std::string path = root_path;
  for (std::string_view part : parts) {
    const std::string name(part);
    path = base::PathJoin(path, name);
    // An existing name is accepted because a directory may be listed twice or share parents with
    // another; whether it really is a directory is decided by the openat below.
    if (create && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", path, errno));
    }
    // O_NOFOLLOW guards only the last component of a path, which is why each name is opened on its
    // own, relative to the directory just reached.
    base::UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      // Something that is not a plain directory is in the way.
      const int err = errno == ELOOP ? ENOTDIR : errno;
      return base::Fail(base::PathError(create ? "mkdir" : "open", path, err));
    }
    current = std::move(next);
  }
  return current;
}

// Opens a regular file below `root` for writing, creating it with `mode` or truncating it. The
// archive itself is never truncated, and no symbolic link or special file is opened.
base::Result<base::UniqueFd> CreateFileAt(int root, const std::string& root_path,
                                          std::string_view relative, mode_t mode,
                                          const FileIdentity& archive) {
  auto parts = Components(relative);
  // Only error messages use this joined path; the file is reached through descriptors.
  const std::string path = base::PathJoin(root_path, std::string(relative));
  // A name such as "." leaves no component, meaning the root itself, which cannot be opened as a
  // file.
  if (parts.empty()) return base::Fail(base::PathError("open", path, EISDIR));
  const std::string name(parts.back());
  parts.pop_back();
  // Parents are not created for files: "sub/x" needs an existing "sub", normally from an earlier
  // directory entry, or the open fails.
  auto parent = OpenDirs(root, root_path, parts, /*create=*/false);
  if (!parent) {
    // The errno is reported again under the full path of the file, so the message names the entry
    // rather than the parent that stopped the walk.
    const base::Errno* cause = base::As<base::Errno>(parent.error());
    return base::Fail(base::PathError("open", path, cause ? cause->code : EINVAL));
  }
  // O_NONBLOCK keeps a FIFO in the way from blocking the open; it is refused just below.
  base::UniqueFd fd(::openat(parent->get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("open", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::PathError("open", path, EINVAL));
  // Comparing identities instead of names also catches a hard link to the archive or another
  // spelling of its path.
  if ((FileIdentity{st.st_dev, st.st_ino}) == archive) {
    return base::Fail(base::Errorf("open {}: is the package archive being extracted", path));
  }
  // Truncation is a separate last step, not O_TRUNC in the open, because that flag would empty the
  // archive before the identity check could refuse it. Setting the flags to 0 clears O_NONBLOCK,
  // which was wanted just for the open.
  if (::fcntl(fd.get(), F_SETFL, 0) != 0 || ::ftruncate(fd.get(), 0) != 0) {
    return base::Fail(base::PathError("open", path, errno));
  }
  return fd;
}

// Buffers writes to one file in `buffer`.
class BufferedFile {
 public:
  // Path and buffer are held by reference and must outlive this object. Nothing is written on
  // destruction, so the owner has to call Flush after the last Commit.
  BufferedFile(int fd, const std::string& path, std::vector<char>& buffer)
      : fd_(fd), path_(path), buffer_(buffer) {}

  // Callers fill the front of this span and pass the count to Commit. After a successful Commit it
  // is not empty, since a full buffer has been flushed by then.
  std::span<char> Free() { return std::span<char>(buffer_).subspan(used_); }
  base::Result<void> Commit(size_t n) {
    used_ += n;
    if (used_ < buffer_.size()) return {};
    return Flush();
  }
  // write may take fewer bytes than offered, so the loop resumes at `done`. With nothing buffered
  // it makes no call, which makes a Flush right after a flushing Commit harmless.
  base::Result<void> Flush() {
    size_t done = 0;
    while (done < used_) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::PathError("write", path_, errno));
      }
      done += static_cast<size_t>(n);
    }
    used_ = 0;
    return {};
  }

 private:
  int fd_;
  const std::string& path_;
  std::vector<char>& buffer_;
  size_t used_ = 0;
};

// The target directory and its parents, created as needed (mode 0755). The caller chose this
// path, so links along it are followed; everything below it is opened relative to the result.
base::Result<base::UniqueFd> MakeTargetDir(const std::string& target) {
  if (!UsablePath(target)) return base::Fail(base::PathError("mkdir", target, EINVAL));
  const std::string cleaned = base::PathClean(target);
  // The search starts at index 1 so that a leading slash does not give an empty prefix. For "/a/b"
  // the loop makes "/a", then the whole path when no slash is found; it must break there, before
  // npos + 1 wraps around.
  for (size_t end = cleaned.find('/', 1);; end = cleaned.find('/', end + 1)) {
    const std::string prefix = cleaned.substr(0, end);
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", prefix, errno));
    }
    if (end == std::string::npos) break;
  }
  // mkdir also reports EEXIST for a plain file, so O_DIRECTORY is what proves that the last
  // component is a directory.
  base::UniqueFd fd(::open(cleaned.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("mkdir", target, errno));
  return fd;
}

// A missing record reads as an empty string, so CheckIdentity reports it as an ordinary mismatch.
std::string Record(const TarEntry& header, std::string_view key) {
  auto it = header.pax_records.find(key);
  return it == header.pax_records.end() ? std::string() : it->second;
}

// Compares the three records exactly and stops at the first difference: "1.4" does not match
// "1.4.0", and a package with both name and version wrong reports the name.
base::Result<void> CheckIdentity(const TarEntry& header, const ExpectedPackageIdentity& expected) {
  const std::tuple<const char*, const char*, const std::string*> fields[] = {
      {"BELMORIC.plugin_name", "plugin_name", &expected.PluginName},
      {"BELMORIC.plugin_version", "plugin_version", &expected.PluginVersion},
      {"BELMORIC.platform", "platform", &expected.Platform},
  };
  for (const auto& [key, label, want] : fields) {
    const std::string got = Record(header, key);
    if (got != *want) {
      return base::Fail(base::Errorf("PAX {} mismatch: archive={} expected={}", label, GoQuote(got),
                                     GoQuote(*want)));
    }
  }
  return {};
}

// The entry's name cleaned, or the refusal of a name that could lead outside `target`.
base::Result<std::string> CheckedName(const std::string& target, const std::string& name) {
  const std::string cleaned = base::PathClean(name);
  // Cleaning has already resolved inner steps, so "a/../b" arrives as "b" and "a/../../x" as
  // "../x". The test matches two dots anywhere, which refuses a name like "a..b" as well.
  if (cleaned.find("..") != std::string::npos) {
    return base::Fail(base::Errorf("path traversal in tar entry: {}", GoQuote(name)));
  }
  if (cleaned.starts_with('/')) {
    return base::Fail(base::Errorf("absolute path in tar entry: {}", GoQuote(name)));
  }
  if (cleaned.size() >= 2 && cleaned[1] == ':') {
    return base::Fail(base::Errorf("drive-prefixed path in tar entry: {}", GoQuote(name)));
  }
  // A second, lexical check on the joined path, independent of the prefix tests above.
  auto relative = base::PathRel(target, base::PathJoin(target, cleaned));
  if (!relative || relative->starts_with("..")) {
    return base::Fail(base::Errorf("path escapes extraction root: {}", GoQuote(name)));
  }
  return cleaned;
}

// The state of one unpacking run: open target, counters, shared write buffer and the names written
// so far. The target string and limits are held by reference and must outlive it. Call OpenTarget
// once, then Entry for each tar entry in archive order.
class Extraction {
 public:
  Extraction(const std::string& target, const BpkgLimits& limits, const FileIdentity& archive)
      : target_(target), limits_(limits), archive_(archive), buffer_(kBufferSize) {}

  base::Result<void> OpenTarget() {
    auto made = MakeTargetDir(target_);
    if (!made) return base::Fail(base::Wrap(made.error(), "create extract dir"));
    root_ = std::move(*made);
    return {};
  }

  // `tar` must still stand at `header`, because File reads the content from it. Every check comes
  // before the first write for the entry.
  base::Result<void> Entry(TarReader& tar, const TarEntry& header) {
    // Counted before the type is looked at, so global headers use up the budget too. An entry with
    // one extended header adds 2.
    headers_ += 1 + header.extended_headers;
    if (headers_ > limits_.max_headers) {
      return base::Fail(base::Errorf("bpkg exceeds max header count ({})", limits_.max_headers));
    }
    // Per-entry headers are merged into their entry by the reader; global ones describe nothing
    // to write.
    if (header.type == kTarTypeGlobalHeader) return {};
    if (header.type != kTarTypeRegular && header.type != kTarTypeDirectory) {
      return base::Fail(base::Errorf(
          "rejected tar entry type {} for {} (only regular files and directories allowed)",
          static_cast<int>(static_cast<unsigned char>(header.type)), GoQuote(header.name)));
    }
    auto cleaned = CheckedName(target_, header.name);
    if (!cleaned) return base::Fail(cleaned.error());
    // A marker unpacked from the package would make a failed install look complete.
    if (*cleaned == kInstallCompleteFile) {
      return base::Fail(base::Errorf("reserved file name in tar entry: {}", GoQuote(header.name)));
    }

    // Directories and repeated names count as well, not just distinct files.
    if (++entries_ > limits_.max_entries) {
      return base::Fail(base::Errorf("bpkg exceeds max file count ({})", limits_.max_entries));
    }
    if (header.size > limits_.max_entry_size) {
      return base::Fail(base::Errorf("bpkg entry {} exceeds max file size ({} bytes)",
                                     GoQuote(header.name), limits_.max_entry_size));
    }
    // The per-entry check comes first, so with the default limits this sum stays at or below 512 +
    // 256 MiB and cannot overflow.
    total_ += header.size;
    if (total_ > limits_.max_total_size) {
      return base::Fail(
          base::Errorf("bpkg exceeds max total extracted size ({} bytes)", limits_.max_total_size));
    }

    // The mode in the header is ignored for directories, and their names are not recorded, so the
    // manifest need not list them. An entry "./" has no components and creates nothing.
    if (header.type == kTarTypeDirectory) {
      auto made = OpenDirs(root_.get(), target_, Components(*cleaned), /*create=*/true);
      if (!made)
        return base::Fail(base::Wrapf(made.error(), "create dir {}", GoQuote(header.name)));
      return {};
    }
    return File(tar, header, *cleaned);
  }

  const std::set<std::string>& extracted() const { return extracted_; }
  int root() const { return root_.get(); }

 private:
  // Copies content until the reader returns 0 bytes. The name is recorded only after flush and
  // close succeed, so extracted_ holds completely written files.
  base::Result<void> File(TarReader& tar, const TarEntry& header, const std::string& cleaned) {
    const std::string quoted = GoQuote(header.name);
    // Drops set-id, sticky and group or other write bits and guarantees 0644: 07777 becomes 0755
    // and 0600 becomes 0644. The mode, less the umask, applies when the open creates the file; an
    // existing file keeps its own.
    const mode_t mode = (header.mode & 0755) | 0644;
    auto fd = CreateFileAt(root_.get(), target_, cleaned, mode, archive_);
    if (!fd) return base::Fail(base::Wrapf(fd.error(), "create file {}", quoted));
    const std::string path = base::PathJoin(target_, cleaned);
    BufferedFile out(fd->get(), path, buffer_);
    for (;;) {
      auto n = tar.ReadContent(out.Free());
      if (!n) return base::Fail(base::Wrapf(n.error(), "extract file {}", quoted));
      if (*n == 0) break;
      if (auto written = out.Commit(*n); !written) {
        return base::Fail(base::Wrapf(written.error(), "extract file {}", quoted));
      }
    }
    if (auto flushed = out.Flush(); !flushed) {
      return base::Fail(base::Wrapf(flushed.error(), "flush file {}", quoted));
    }
    // Closed by hand because some file systems report a failed write only at close. Releasing
    // first keeps the descriptor from being closed twice.
    if (::close(fd->release()) != 0) {
      return base::Fail(
          base::Wrapf(base::PathError("close", path, errno), "close file {}", quoted));
    }
    extracted_.insert(cleaned);
    return {};
  }

  const std::string& target_;
  const BpkgLimits& limits_;
  FileIdentity archive_;
  base::UniqueFd root_;
  std::vector<char> buffer_;
  std::set<std::string> extracted_;
  int64_t entries_ = 0;
  int64_t headers_ = 0;
  int64_t total_ = 0;
};

// Changes the mode through a descriptor opened without following a link at the final name. Unlike
// the mode given at creation, fchmod is not reduced by the umask.
base::Result<void> MakeExecutable(int root, const std::string& target, const std::string& name) {
  const std::string path = base::PathJoin(target, name);
  base::UniqueFd fd(::openat(root, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || ::fchmod(fd.get(), 0755) != 0) {
    return base::Fail(base::PathError("chmod", path, errno));
  }
  return {};
}

// Compares in both directions: each listed file must have been extracted, and each extracted file
// must be listed. Only names unpacked in this run are looked at, so other files already in the
// target do not matter.
base::Result<void> CrossCheck(const PackageManifest& manifest,
                              const std::set<std::string>& extracted) {
  // The manifest is expected without having to list itself.
  std::set<std::string_view> expected = {kManifestFileName};
  for (const ManifestFile& file : manifest.Files) {
    expected.insert(file.Name);
    if (!extracted.contains(file.Name)) {
      return base::Fail(
          base::Errorf("manifest references file {} but it was not extracted", GoQuote(file.Name)));
    }
  }
  for (const std::string& name : extracted) {
    if (!expected.contains(name)) {
      return base::Fail(
          base::Errorf("unexpected file in archive: {} (not in manifest files[])", GoQuote(name)));
    }
  }
  return {};
}

}  // namespace

base::Result<PackageManifest> ExtractBpkg(const std::string& archive_path,
                                          const std::string& target_dir,
                                          const ExpectedPackageIdentity& expected,
                                          const BpkgLimits& limits) {
  if (!UsablePath(archive_path)) {
    return base::Fail(base::Wrap(base::PathError("open", archive_path, EINVAL), "open bpkg"));
  }
  base::UniqueFd archive(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive.valid()) {
    return base::Fail(base::Wrap(base::PathError("open", archive_path, errno), "open bpkg"));
  }
  struct stat st;
  // Taken from the open descriptor, so it identifies the file being read even if the path is
  // renamed meanwhile.
  if (::fstat(archive.get(), &st) != 0) {
    return base::Fail(base::Wrap(base::PathError("stat", archive_path, errno), "open bpkg"));
  }

  auto zstd = ZstdReader::Create(archive.get(), archive_path, kBufferSize, kBpkgWindowLogMax);
  if (!zstd) return base::Fail(base::Wrap(zstd.error(), "create zstd decoder"));
  TarReader tar(**zstd);

  auto first = tar.Next();
  if (!first) return base::Fail(base::Wrap(first.error(), "read first tar entry"));
  // An empty result without an error means the archive ended; before the first entry that is a
  // failure, while in the loop below it is the normal exit.
  if (!*first) return base::Fail(base::Wrap(base::Error("EOF"), "read first tar entry"));
  if ((*first)->type != kTarTypeGlobalHeader) {
    return base::Fail(base::Errorf("expected PAX global header as first entry, got type {}",
                                   static_cast<int>(static_cast<unsigned char>((*first)->type))));
  }
  if (auto identity = CheckIdentity(**first, expected); !identity) {
    return base::Fail(identity.error());
  }

  Extraction extraction(target_dir, limits, FileIdentity{st.st_dev, st.st_ino});
  if (auto opened = extraction.OpenTarget(); !opened) return base::Fail(opened.error());
  for (;;) {
    auto next = tar.Next();
    if (!next) return base::Fail(base::Wrap(next.error(), "read tar entry"));
    if (!*next) break;
    if (auto done = extraction.Entry(tar, **next); !done) return base::Fail(done.error());
  }

  // Read back from disk after the whole stream is unpacked, so the manifest may stand anywhere
  // among the entries.
  auto manifest = ParsePackageManifest(base::PathJoin(target_dir, std::string(kManifestFileName)));
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "parse extracted manifest"));
  if (manifest->SchemaVersion != 2) {
    return base::Fail(base::Errorf("extracted manifest has schema_version {}, expected 2",
                                   manifest->SchemaVersion));
  }
  if (auto checked = CrossCheck(*manifest, extraction.extracted()); !checked) {
    return base::Fail(checked.error());
  }
  // Runs after CrossCheck, so each name here is known to have been extracted. Files with other
  // roles keep the mode they were created with.
  for (const ManifestFile& file : manifest->Files) {
    if (file.Role != kRoleEntrypoint && file.Role != kRoleHelper) continue;
    if (auto made = MakeExecutable(extraction.root(), target_dir, file.Name); !made) {
      return base::Fail(base::Wrapf(made.error(), "chmod +x on {}", GoQuote(file.Name)));
    }
  }
  return manifest;
}

}  // namespace belmoric::shared
