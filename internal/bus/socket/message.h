#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/bus/socket/frame_buffers.h"

namespace belmoric::bus::socket {

// One message: immutable bytes shared between every receiver of a fan-out, so that a publication
// to many subscribers stores its frame once. A receiver that wants to change what it got takes
// its own copy (ToString) or, when it holds the last reference, the bytes themselves (Release).
class Message {
 public:
  Message() = default;
  Message(std::string bytes) : bytes_(ShareFrameBytes(std::move(bytes))) {}

  std::string_view view() const { return bytes_ ? std::string_view(*bytes_) : std::string_view(); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return bytes_ ? bytes_->size() : 0; }
  bool empty() const { return size() == 0; }

  std::string ToString() const { return std::string(view()); }

  // The bytes, moved out when no other holder shares them, copied otherwise.
  std::string Release() && {
    if (!bytes_) return {};
    std::shared_ptr<std::string> bytes = std::move(bytes_);
    if (bytes.use_count() == 1) return std::move(*bytes);
    return *bytes;
  }

 private:
  // Never changed after construction; const access only.
  std::shared_ptr<std::string> bytes_;
};

}  // namespace belmoric::bus::socket
