#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/result.h"

namespace belmoric::plugin_runtime {

// The end of a plugin's output: every writer has closed the pipe.
inline const base::Error ErrEndOfStream("EOF");
// The reader was told to stop before the output ended.
inline const base::Error ErrReaderStopped("plugin output reader stopped");

inline constexpr std::size_t kStderrBufferBytes = 65536;
inline constexpr std::size_t kLogLineCapBytes = 262144;

// Where a buffered reader's bytes come from: up to out.size() bytes per call, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual base::Result<std::size_t> Read(std::span<char> out) = 0;
};

// A fixed buffer over a source, read one newline-terminated slice at a time.
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource& source, std::size_t size = kStderrBufferBytes);

  struct Slice {
    // Valid until the next call.
    std::string_view bytes;
    // More bytes of the same line follow: the buffer filled up before a newline.
    bool partial = false;
    // What ended the source, once the bytes before it have been handed out; it stays.
    std::optional<base::Error> error;
  };

  // The bytes up to and including the next newline, or a full buffer without one, or what
  // remains before the source's end or failure.
  Slice ReadSlice();

 private:
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::optional<base::Error> error_;
};

struct CappedLine {
  std::string line;
  bool truncated = false;
  std::optional<base::Error> error;
};

// One line, newline and carriage returns removed from its end, of at most kLogLineCapBytes (the
// newline counts): what the line holds beyond that is read and dropped, and `truncated` says so.
// A last line without a newline comes together with the error that ended the stream.
CappedLine readCappedLogLine(BufferedReader& reader);

}  // namespace belmoric::plugin_runtime
