#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::httpclient {

// Hands a body, as it arrives, to consumers that each run on a thread of their own, so that what
// they do with it (hashing it, writing it to disk) overlaps the transfer instead of holding it
// up: the transfer's thread only copies each chunk into a block. Every consumer sees every byte,
// in order, in blocks of at most `block_bytes`. At most `max_blocks` blocks exist at once, so a
// slow consumer slows the transfer instead of growing memory.
//
// Push and Finish are called from one thread (the transfer's); the consumers run on their own.
//
// mu_ guards the counts, the end and the failure. The slots are not under it: a published slot is
// only read, by the consumers, until every one of them has taken it, and only then filled again,
// by Push. mu_ is never held while a consumer runs.
class BodyFanout {
 public:
  // Takes one block; an error ends the fan-out, and Push and Finish report it.
  using Consumer = std::function<base::Result<>(std::string_view block)>;

  struct Options {
    std::size_t block_bytes = std::size_t{256} << 10;
    std::size_t max_blocks = 8;
  };

  BodyFanout(std::vector<Consumer> consumers, Options options);
  explicit BodyFanout(std::vector<Consumer> consumers) : BodyFanout(std::move(consumers), {}) {}
  // Finishes, if Finish was not called.
  ~BodyFanout();
  BodyFanout(const BodyFanout&) = delete;
  BodyFanout& operator=(const BodyFanout&) = delete;

  // Copies `chunk` into blocks, waiting for room when every block is still in use. Fails with
  // the first consumer's error once one failed (what is pushed then is dropped).
  base::Result<> Push(std::string_view chunk) BELMORIC_EXCLUDES(mu_);
  // Hands over the last partial block, waits until every consumer has taken every block (or one
  // failed) and ends their threads. Returns the first consumer error. Acts once.
  base::Result<> Finish() BELMORIC_EXCLUDES(mu_);

 private:
  // Blocks published; block k lives in slot k % max_blocks.
  using Count = std::size_t;

  void RunConsumer(std::size_t index) BELMORIC_EXCLUDES(mu_);
  // Publishes the block being filled.
  void PublishLocked() BELMORIC_REQUIRES(mu_);
  Count SlowestLocked() const BELMORIC_REQUIRES(mu_);

  const Options options_;
  const std::vector<Consumer> consumers_;
  std::vector<std::string> slots_;
  // The block being filled, owned by Push until published.
  std::string* filling_ = nullptr;

  base::Mutex mu_;
  base::CondVar published_;
  base::CondVar taken_;
  Count published_count_ BELMORIC_GUARDED_BY(mu_) = 0;
  // Per consumer: blocks taken, the one in its hands included once it is done with it.
  std::vector<Count> taken_count_ BELMORIC_GUARDED_BY(mu_);
  bool closed_ BELMORIC_GUARDED_BY(mu_) = false;
  bool finished_ BELMORIC_GUARDED_BY(mu_) = false;
  std::optional<base::Error> failure_ BELMORIC_GUARDED_BY(mu_);
  base::TaskGroup threads_;
};

}  // namespace belmoric::httpclient
