/*
 * Runs a ring of reusable blocks by counts instead of queues. Push fills a slot outside the lock
 * and publishes it by raising published_count_; each consumer raises its own count when done, and
 * the lowest of these tells Push when a slot is free again. The first failure is kept and wakes
 * both sides, and Finish closes the ring, joins the threads and returns that failure.
 */
#include "internal/httpclient/body_fanout.h"

#include <algorithm>
#include <utility>

namespace belmoric::httpclient {

BodyFanout::BodyFanout(std::vector<Consumer> consumers, Options options)
    : options_{.block_bytes = std::max<std::size_t>(options.block_bytes, 1),
               .max_blocks = std::max<std::size_t>(options.max_blocks, 1)},
      consumers_(std::move(consumers)),
      slots_(options_.max_blocks),
      taken_count_(consumers_.size(), 0) {
  for (std::string& slot : slots_)
    slot.reserve(options_.block_bytes);
  for (std::size_t i = 0; i < consumers_.size(); ++i) {
    threads_.Go("body consumer", [this, i] { RunConsumer(i); });
  }
}

BodyFanout::~BodyFanout() {
  (void)Finish();  // the owner that wanted the outcome asked for it already
}

// Starting from published_count_ makes the result right without consumers too: nothing is
// outstanding, so Push does not wait.
BodyFanout::Count BodyFanout::SlowestLocked() const {
  Count slowest = published_count_;
  for (const Count taken : taken_count_)
    slowest = std::min(slowest, taken);
  return slowest;
}

void BodyFanout::PublishLocked() {
  ++published_count_;
  filling_ = nullptr;
  published_.NotifyAll();
}

base::Result<> BodyFanout::Push(std::string_view chunk) {
  while (!chunk.empty()) {
    if (filling_ == nullptr) {
      base::MutexLock lock(mu_);
      taken_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) {
        // With max_blocks 2, two blocks published and the slowest count 0, 2 - 0 < 2 is false and
        // Push waits. At a slowest count of 1 it goes on, and block 2 reuses slot 2 % 2 = 0.
        return failure_ || published_count_ - SlowestLocked() < options_.max_blocks;
      });
      if (failure_) return base::Fail(*failure_);
      // Every consumer is past the block that used this slot last.
      filling_ = &slots_[published_count_ % options_.max_blocks];
      filling_->clear();
    }
    const std::size_t room = options_.block_bytes - filling_->size();
    const std::size_t take = std::min(room, chunk.size());
    filling_->append(chunk.data(), take);
    chunk.remove_prefix(take);
    if (filling_->size() == options_.block_bytes) {
      base::MutexLock lock(mu_);
      PublishLocked();
    }
  }
  return {};
}

base::Result<> BodyFanout::Finish() {
  {
    base::MutexLock lock(mu_);
    if (!finished_) {
      finished_ = true;
      // A body that ends on a block boundary leaves filling_ null, so no empty block is handed
      // out.
      if (filling_ != nullptr && !failure_) PublishLocked();
      closed_ = true;
      published_.NotifyAll();
    }
  }
  threads_.Wait();
  base::MutexLock lock(mu_);
  if (failure_) return base::Fail(*failure_);
  return {};
}

void BodyFanout::RunConsumer(std::size_t index) {
  base::MutexLock lock(mu_);
  for (;;) {
    published_.Wait(mu_, [&]() BELMORIC_REQUIRES(mu_) {
      return failure_ || closed_ || taken_count_[index] < published_count_;
    });
    if (failure_ || taken_count_[index] == published_count_) return;
    // Push leaves a published slot alone until every consumer has taken it.
    const std::string& block = slots_[taken_count_[index] % options_.max_blocks];
    lock.Unlock();
    base::Result<> done = consumers_[index](block);
    lock.Lock();
    if (!done) {
      if (!failure_) failure_ = done.error();
      published_.NotifyAll();
      taken_.NotifyAll();
      return;
    }
    // Raised only after the consumer returned; any earlier, Push could refill the block while it
    // is being read.
    ++taken_count_[index];
    taken_.NotifyOne();
  }
}

}  // namespace belmoric::httpclient
