/*
 * Cuts a byte stream into lines with bounded memory: ReadSlice hands out pieces of a fixed buffer,
 * and readCappedLogLine joins them up to the cap.
 */
#include "internal/modules/plugin_runtime/output/capped_line_reader.h"

#include <algorithm>
#include <cstring>

namespace belmoric::plugin_runtime {

BufferedReader::BufferedReader(ByteSource& source, std::size_t size)
    : source_(source), buffer_(size) {}

BufferedReader::Slice BufferedReader::ReadSlice() {
  for (std::size_t searched = start_;;) {
    const char* begin = buffer_.data() + start_;
    const void* newline = std::memchr(buffer_.data() + searched, '\n', end_ - searched);
    if (newline != nullptr) {
      std::size_t length = static_cast<const char*>(newline) - begin + 1;
      start_ += length;
      return {{begin, length}, false, std::nullopt};
    }
    // Remaining bytes go out together with the error; later calls return it with no bytes.
    if (error_ || end_ - start_ == buffer_.size()) {
      std::string_view rest(begin, end_ - start_);
      start_ = end_ = 0;
      if (error_) return {rest, false, error_};
      return {rest, true, std::nullopt};
    }
    // Moving the rest to the front leaves room to read: an empty span could return 0 and pass for
    // the end.
    if (start_ > 0) {
      std::memmove(buffer_.data(), begin, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    searched = end_;
    auto got = source_.Read(std::span(buffer_).subspan(end_));
    if (!got) {
      error_ = got.error();
    } else if (*got == 0) {
      error_ = ErrEndOfStream;
    } else {
      end_ += *got;
    }
  }
}

CappedLine readCappedLogLine(BufferedReader& reader) {
  CappedLine out;
  for (;;) {
    BufferedReader::Slice slice = reader.ReadSlice();
    // With 262140 bytes held, a slice of 10 adds 4 and sets `truncated`. Reading goes on to the
    // newline, so the next call begins on a new line.
    std::size_t room = kLogLineCapBytes - out.line.size();
    if (slice.bytes.size() > room) out.truncated = true;
    out.line.append(slice.bytes.substr(0, room));
    if (slice.error) {
      out.error = slice.error;
      break;
    }
    if (!slice.partial) break;
  }
  std::size_t kept = out.line.find_last_not_of("\r\n");
  out.line.resize(kept == std::string::npos ? 0 : kept + 1);
  return out;
}

}  // namespace belmoric::plugin_runtime
