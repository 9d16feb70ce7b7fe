#include "internal/bus/socket/frame_buffers.h"

#include <utility>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::bus::socket {
namespace {

class KeptBuffers {
 public:
  std::string Take(std::size_t capacity) {
    base::MutexLock lock(mu_);
    // The most recently kept first: its memory is the most likely to be in the cache still.
    for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
      if (it->capacity() < capacity) continue;
      std::string buffer = std::move(*it);
      buffers_.erase(std::next(it).base());
      held_ -= buffer.capacity();
      return buffer;
    }
    return {};
  }

  // False when the buffer is not kept. The oldest buffers make room for it: the sizes in use
  // change, and buffers that no frame fits any more must not fill the store for good.
  bool Keep(std::string& buffer) {
    std::size_t size = buffer.capacity();
    if (size < kRecycledBufferMin || size > kRecycledBufferMax) return false;
    std::vector<std::string> evicted;
    base::MutexLock lock(mu_);
    while (held_ + size > kRecycledBytesHeld) {
      held_ -= buffers_.front().capacity();
      evicted.push_back(std::move(buffers_.front()));
      buffers_.erase(buffers_.begin());
    }
    buffer.clear();
    buffers_.push_back(std::move(buffer));
    held_ += size;
    return true;
  }

  std::size_t held() {
    base::MutexLock lock(mu_);
    return held_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> buffers_ BELMORIC_GUARDED_BY(mu_);
  std::size_t held_ BELMORIC_GUARDED_BY(mu_) = 0;
};

// Never destroyed: frames may be let go of while the process exits.
KeptBuffers& Kept() {
  static KeptBuffers* kept = new KeptBuffers;
  return *kept;
}

}  // namespace

std::string TakeFrameBuffer(std::size_t capacity) {
  std::string buffer;
  if (capacity >= kRecycledBufferMin && capacity <= kRecycledBufferMax) {
    buffer = Kept().Take(capacity);
  }
  buffer.reserve(capacity);
  return buffer;
}

void RecycleFrameBuffer(std::string&& buffer) {
  std::string owned = std::move(buffer);
  (void)Kept().Keep(owned);
}

void ReserveFrame(std::string& out, std::size_t total) {
  if (out.capacity() >= total) return;
  std::string bigger = TakeFrameBuffer(total);
  bigger.append(out);
  RecycleFrameBuffer(std::exchange(out, std::move(bigger)));
}

std::shared_ptr<std::string> ShareFrameBytes(std::string bytes) {
  if (bytes.capacity() < kRecycledBufferMin || bytes.capacity() > kRecycledBufferMax) {
    return std::make_shared<std::string>(std::move(bytes));
  }
  return std::shared_ptr<std::string>(new std::string(std::move(bytes)), [](std::string* shared) {
    RecycleFrameBuffer(std::move(*shared));
    delete shared;
  });
}

std::size_t RecycledBytesHeld() {
  return Kept().held();
}

}  // namespace belmoric::bus::socket
