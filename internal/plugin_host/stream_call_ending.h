#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/base/timer.h"

namespace belmoric::plugin_host {

// How a streaming call ends: its status goes out once, a call still open when the reset grace has
// passed since then is cancelled (its plugin did not take what was being written), and the two
// signals its holders wait on, its cancellation and gRPC being done with it.
//
// mu_ guards whether the call is finishing, whether gRPC is done with it, and the grace's timer.
// Finish's work runs under it, so that a second Finish, or Finishing, waits until the call is
// finishing in full; the cancellation runs under it, so that it never reaches a call gRPC is done
// with. It comes before the locks that Finish's work takes, and is never taken under another.
class CallEnding {
 public:
  // `cancel` cancels the call; it runs only while gRPC is not done with the call.
  CallEnding(std::chrono::nanoseconds reset_grace, std::function<void()> cancel)
      : reset_grace_(reset_grace), cancel_(std::move(cancel)) {}
  CallEnding(const CallEnding&) = delete;
  CallEnding& operator=(const CallEnding&) = delete;

  // For the first call only: runs `finish`, which hands the status to gRPC, under mu_, then
  // starts the reset grace. The call is finishing from then on.
  void Finish(const std::function<void()>& finish);
  bool Finishing() const;

  // gRPC reports that the call was cancelled, or that it is done with the call.
  void OnCancel() { cancelled_.Close(); }
  void OnDone();

  const base::Signal& Cancelled() const { return cancelled_; }
  const base::Signal& Done() const { return done_; }

 private:
  void cancelIfOpen();

  const std::chrono::nanoseconds reset_grace_;
  const std::function<void()> cancel_;
  mutable base::Mutex mu_;
  bool finishing_ BELMORIC_GUARDED_BY(mu_) = false;
  bool call_done_ BELMORIC_GUARDED_BY(mu_) = false;
  base::Signal cancelled_;
  base::Signal done_;
  // Declared last, so that it is destroyed first: its destruction stops the timer, waiting for a
  // callback under way, and so the callback may use everything above.
  base::Timer reset_timer_ BELMORIC_GUARDED_BY(mu_);
};

}  // namespace belmoric::plugin_host
