#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/shared/byte_source.h"

typedef struct ZSTD_DCtx_s ZSTD_DCtx;

namespace belmoric::shared {

// Decompresses a zstd stream read from an open file descriptor, straight into the caller's buffer.
// Memory stays bounded: one input buffer of `input_buffer_size` bytes plus the decoder's window,
// which a frame may not declare larger than 2^`window_log_max` bytes.
class ZstdReader final : public ByteSource {
 public:
  // The descriptor stays owned by the caller and must outlive the reader; `path` names the file
  // in read errors.
  static base::Result<std::unique_ptr<ZstdReader>> Create(int fd, std::string path,
                                                          size_t input_buffer_size,
                                                          int window_log_max);
  ~ZstdReader() override;

  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  // Errors: "unexpected EOF" for a stream cut inside a frame, "zstd: <reason>" for corrupt or
  // refused input, the OS error for a failed read of the file.
  base::Result<size_t> Read(std::span<char> buffer) override;

 private:
  ZstdReader(int fd, std::string path, ZSTD_DCtx* context, size_t input_buffer_size);
  base::Result<bool> Refill();

  int fd_;
  std::string path_;
  ZSTD_DCtx* context_;
  std::vector<char> input_;
  size_t input_pos_ = 0;
  size_t input_end_ = 0;
  bool file_ended_ = false;
  // True while a frame has begun and not yet been completely decoded.
  bool inside_frame_ = false;
};

}  // namespace belmoric::shared
