#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/mono_clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/thread_annotations.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime {

// One start of each plugin name at a time, and stops that keep the starts of their names off.
//
// Every path that starts a plugin runs its check-then-start here, as the start of the plugin's
// name. A start asked while another of the same name is in progress joins it and gets its outcome
// when that start brings up what it asks for; otherwise it waits the other out and then makes its
// own, so that two processes of one plugin never start side by side. A stop of some names holds
// them: the starts of those names in progress are told to give up and waited for, and starts asked
// while the hold lasts are refused. A sequence of starts that one request makes (the ordered
// start) ends for good when such a hold takes one of its names or its requester stops waiting; the
// hold then takes the start the sequence has in progress as well, whatever its name, so that the
// stop finds it with the rest.
//
// startingMu_ guards the starts in progress and the holds. It is taken before the instance table's
// lock and is never held while a start runs or anything waits.
class PluginStarts {
 public:
  class Sequence;
  // What one start asks for.
  struct Ask {
    // The version to start; empty: whatever version the start in progress brings up will do.
    std::string version;
    // Takes the outcome of a start in progress that brings up what it asks for. False: waits for
    // it to end and then decides afresh, as a restart does that must not be lost to another
    // start's failure.
    bool join = true;
    // The sequence the start belongs to; once it has ended the start is refused.
    const Sequence* sequence = nullptr;
  };
  // The check-then-start of one start path, returning the instance identity. `cancelled` closes
  // when a stop of the name wants the start to give up; the instance it has entered in the table
  // by then is left to that stop.
  using Launch = std::function<base::Result<std::string>(const base::Signal& cancelled)>;

  // Keeps the starts of its names off for as long as it lives.
  class StopHold {
   public:
    StopHold(StopHold&& other) noexcept;
    StopHold& operator=(StopHold&&) = delete;
    StopHold(const StopHold&) = delete;
    ~StopHold();

    // The names asked for, then those of the starts in progress of the sequences it ended: the
    // plugins the stop is to stop.
    const std::vector<std::string>& names() const { return names_; }

   private:
    friend class PluginStarts;
    StopHold(PluginStarts& starts, std::vector<std::string> names);

    PluginStarts* starts_;
    std::vector<std::string> names_;
  };

  // The starts one request makes one after another, from its beginning to its destruction.
  class Sequence {
   public:
    ~Sequence();
    Sequence(const Sequence&) = delete;
    Sequence& operator=(const Sequence&) = delete;

    // Closed once a stop has held one of its names or its requester's deadline has passed.
    const base::Signal& ended() const { return *ended_; }
    // Its requester's deadline has passed.
    bool expired() const { return base::Monotonic().Now() >= deadline_; }

   private:
    friend class PluginStarts;
    Sequence(PluginStarts& starts, std::uint64_t id, std::shared_ptr<base::Signal> ended,
             base::MonoClock::time_point deadline);

    PluginStarts& starts_;
    const std::uint64_t id_;
    const std::shared_ptr<base::Signal> ended_;
    const base::MonoClock::time_point deadline_;
    std::optional<std::uint64_t> expiry_;
  };

  explicit PluginStarts(logging::Logger logger) : logger_(std::move(logger)) {}
  PluginStarts(const PluginStarts&) = delete;
  PluginStarts& operator=(const PluginStarts&) = delete;

  // Runs `launch` as the one start of `name`, joins the start in progress, or is refused while a
  // stop holds the name.
  base::Result<std::string> start(const std::string& name, const Ask& ask, const Launch& launch)
      BELMORIC_EXCLUDES(startingMu_);
  // Holds `names` for a stop: refuses their new starts from now on, ends the sequences that would
  // start one of them, tells the starts of those names and of those sequences that are in progress
  // to give up, and returns once they have ended.
  StopHold holdForStop(std::vector<std::string> names) BELMORIC_EXCLUDES(startingMu_);
  // A sequence that starts some of `names`, and whose requester waits for it until `deadline`.
  std::unique_ptr<Sequence> beginSequence(const std::vector<std::string>& names,
                                          base::MonoClock::time_point deadline)
      BELMORIC_EXCLUDES(startingMu_);
  // Whether a start of `name` is in progress.
  bool starting(const std::string& name) const BELMORIC_EXCLUDES(startingMu_);

 private:
  // One start in progress.
  struct Flight {
    Flight(std::string version, std::shared_ptr<const base::Signal> sequence)
        : version(std::move(version)), sequence(std::move(sequence)) {}
    const std::string version;
    // The end of the sequence whose start this is, if any.
    const std::shared_ptr<const base::Signal> sequence;
    // Closed by the first stop that holds the name while the start runs.
    base::Signal cancelled;
    // Closed once the start has ended; `outcome` is written before and read only after.
    base::Signal done;
    std::optional<base::Result<std::string>> outcome;
  };

  base::Result<std::string> lead(const std::string& name, const std::shared_ptr<Flight>& flight,
                                 const Launch& launch) BELMORIC_EXCLUDES(startingMu_);
  void release(const std::vector<std::string>& names) BELMORIC_EXCLUDES(startingMu_);

  const logging::Logger logger_;
  // A sequence as the holds see it.
  struct SequenceNames {
    std::set<std::string> names;
    std::shared_ptr<base::Signal> ended;
  };

  mutable base::Mutex startingMu_;
  std::map<std::string, std::shared_ptr<Flight>> startingPlugins_ BELMORIC_GUARDED_BY(startingMu_);
  // The stops holding each name, counted.
  std::map<std::string, int> heldForStop_ BELMORIC_GUARDED_BY(startingMu_);
  std::map<std::uint64_t, SequenceNames> sequences_ BELMORIC_GUARDED_BY(startingMu_);
  std::uint64_t nextSequence_ BELMORIC_GUARDED_BY(startingMu_) = 1;
};

// The refusal of a start of `name` while a stop of it is under way, and the outcome of a start
// that such a stop cancelled.
base::Error PluginBeingStopped(const std::string& name);
// The refusal of a start of `name` that belongs to a sequence that has ended.
base::Error SequenceEnded(const std::string& name);

}  // namespace belmoric::plugin_runtime
