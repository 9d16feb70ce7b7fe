#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace belmoric::bus::socket {

// Large frame buffers, kept for the frames that follow.
//
// A frame of tens of kilobytes that its last receiver lets go of goes back to the allocator, which
// may hand the memory back to the system; the next frame of that size then faults its pages in
// anew, which costs more than writing the frame. Buffers of such sizes are kept here instead, the
// most recent ones up to a bound on the bytes held, and new frames are built in them.
inline constexpr std::size_t kRecycledBufferMin = 4 * 1024;
inline constexpr std::size_t kRecycledBufferMax = 1024 * 1024;
inline constexpr std::size_t kRecycledBytesHeld = 4 * 1024 * 1024;

// An empty string with room for at least `capacity` bytes: a kept buffer when one is large enough.
std::string TakeFrameBuffer(std::size_t capacity);

// Keeps the buffer when its size is one that is kept, freeing the oldest kept ones beyond the
// bound; frees it otherwise.
void RecycleFrameBuffer(std::string&& buffer);

// Gives `out` room for at least `total` bytes, keeping what it holds: for an encoder that knows
// the size of the frame it is about to write.
void ReserveFrame(std::string& out, std::size_t total);

// The bytes as messages share them; bytes of a size that is kept go back to be kept once the last
// holder lets go of them.
std::shared_ptr<std::string> ShareFrameBytes(std::string bytes);

// The bytes of kept buffers, for tests of the bound.
std::size_t RecycledBytesHeld();

}  // namespace belmoric::bus::socket
