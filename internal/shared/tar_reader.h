#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "internal/base/result.h"
#include "internal/shared/byte_source.h"

namespace belmoric::shared {

// One entry of a tar archive as TarReader returns it.
struct TarEntry {
  // The type byte of the header ('0' regular file, '5' directory, 'g' PAX global header, ...).
  // A legacy NUL type is reported as '0', or as '5' when the name ends with "/".
  char type = '0';
  // The name with any PAX "path" record or GNU long name of the headers before it applied.
  std::string name;
  std::string linkname;
  // The size the header declares (after a PAX "size" record); only regular files and headers
  // that carry a body have content to read.
  int64_t size = 0;
  // Permission and set-id bits of the header.
  uint32_t mode = 0;
  // For a PAX global header, its records.
  std::map<std::string, std::string, std::less<>> pax_records;
  // How many PAX extended and GNU long-name headers were merged into this entry.
  int extended_headers = 0;
};

inline constexpr char kTarTypeRegular = '0';
inline constexpr char kTarTypeDirectory = '5';
inline constexpr char kTarTypeGlobalHeader = 'g';
inline constexpr char kTarTypeGnuSparse = 'S';

// A streaming reader of POSIX ustar, PAX and GNU tar archives.
//
// PAX extended headers ('x') and GNU long-name headers ('L', 'K') describe the entry that follows
// them and are merged into it; a PAX global header ('g') is returned as an entry of its own, with
// its records. So that a hostile archive cannot make the reader allocate or work without bound,
// the bodies of all headers that apply to one entry (or of one global header) hold at most
// `kMaxHeaderBody` bytes together, at most `kMaxExtendedHeaders` of them precede one entry, and
// only the records the reader acts on are kept from an extended header. A GNU long name holding
// a NUL is refused rather than cut short. A PAX-described sparse file is refused; a GNU sparse
// entry (type 'S') is returned as it is, for the caller to refuse by its type.
class TarReader {
 public:
  static constexpr size_t kMaxHeaderBody = 1 << 20;
  static constexpr int kMaxExtendedHeaders = 16;

  explicit TarReader(ByteSource& source) : source_(source) {}

  // The next entry, or nothing at the end of the archive. Unread content of the previous entry
  // is skipped. Errors: "unexpected EOF" for a cut archive, "invalid tar header" and other "tar:
  // ..." texts for malformed input.
  base::Result<std::optional<TarEntry>> Next();

  // Reads content of the entry last returned by Next; 0 at its end.
  base::Result<size_t> ReadContent(std::span<char> buffer);

 private:
  base::Result<bool> ReadBlock(char* block);
  base::Result<void> Skip(int64_t bytes);
  // Reads a header body of `size` bytes, counting it against `budget` (bytes still allowed).
  base::Result<std::string> ReadBody(int64_t size, size_t& budget);

  ByteSource& source_;
  int64_t content_left_ = 0;
  int64_t padding_left_ = 0;
  bool ended_ = false;
};

}  // namespace belmoric::shared
