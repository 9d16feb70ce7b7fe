/*
 * Turns a file descriptor holding zstd data into decoded bytes on demand. Create sets up the
 * decoder with its window limit; each Read then feeds it buffered input, calling Refill when the
 * buffer is used up, until some output appears. The input positions, file_ended_ and inside_frame_
 * carry over between calls, so a frame may span many reads and another may follow it.
 */
#include "internal/shared/zstd_reader.h"

#include <unistd.h>
#include <zstd.h>

#include <cerrno>

#include "internal/base/error.h"
#include "internal/base/os_error.h"

namespace belmoric::shared {

namespace {

base::Error ZstdError(size_t code) {
  return base::Errorf("zstd: {}", ZSTD_getErrorName(code));
}

}  // namespace

base::Result<std::unique_ptr<ZstdReader>> ZstdReader::Create(int fd, std::string path,
                                                             size_t input_buffer_size,
                                                             int window_log_max) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return base::Fail(base::Error("zstd: cannot allocate decoder"));
  const size_t set = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log_max);
  // No reader owns the context yet, so a failure here has to free it by hand.
  if (ZSTD_isError(set)) {
    ZSTD_freeDCtx(context);
    return base::Fail(ZstdError(set));
  }
  return std::unique_ptr<ZstdReader>(
      new ZstdReader(fd, std::move(path), context, input_buffer_size));
}

ZstdReader::ZstdReader(int fd, std::string path, ZSTD_DCtx* context, size_t input_buffer_size)
    : fd_(fd), path_(std::move(path)), context_(context), input_(input_buffer_size) {}

ZstdReader::~ZstdReader() {
  ZSTD_freeDCtx(context_);
}

base::Result<bool> ZstdReader::Refill() {
  for (;;) {
    const ssize_t n = ::read(fd_, input_.data(), input_.size());
    if (n > 0) {
      input_pos_ = 0;
      input_end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      file_ended_ = true;
      return false;
    }
    if (errno != EINTR) return base::Fail(base::PathError("read", path_, errno));
  }
}

base::Result<size_t> ZstdReader::Read(std::span<char> buffer) {
  if (buffer.empty()) return 0;
  ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
  // A return of 0 means the end, so input that yields no output yet, such as a bare frame header,
  // must loop instead of returning.
  while (out.pos == 0) {
    if (input_pos_ == input_end_ && !file_ended_) {
      auto more = Refill();
      if (!more) return base::Fail(more.error());
    }
    if (input_pos_ == input_end_ && file_ended_) {
      // The decoder may still hold decoded bytes of the last block; drain them first.
      if (inside_frame_) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        const size_t hint = ZSTD_decompressStream(context_, &out, &none);
        if (ZSTD_isError(hint)) return base::Fail(ZstdError(hint));
        if (out.pos > 0) break;
        // No input, no output and a nonzero hint: the frame still wants bytes that the file lacks.
        if (hint != 0) return base::Fail(base::Error("unexpected EOF"));
        inside_frame_ = false;
      }
      return size_t{0};
    }
    ZSTD_inBuffer in{input_.data(), input_end_, input_pos_};
    const size_t hint = ZSTD_decompressStream(context_, &out, &in);
    input_pos_ = in.pos;
    if (ZSTD_isError(hint)) return base::Fail(ZstdError(hint));
    // A hint of 0 means the frame is fully decoded and flushed; the next input byte then starts a
    // new frame.
    inside_frame_ = hint != 0;
  }
  return out.pos;
}

}  // namespace belmoric::shared
