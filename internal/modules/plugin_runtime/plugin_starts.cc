/*
 * Lets one start per plugin name run at a time and lets stops shut starts out. A start either
 * finds a flight under its name and waits for it, or enters its own and runs the launch on the
 * calling thread with the lock released. A stop raises a count for each name, then cancels the
 * flights it affects and waits for them to be done. Both sides decide under startingMu_, so a
 * start is either refused by the hold or found by it. Sequences add a shared end signal, closed by
 * a hold or by a deadline timer, that their starts check first.
 */
#include "internal/modules/plugin_runtime/plugin_starts.h"

#include <algorithm>
#include <set>
#include <utility>

namespace belmoric::plugin_runtime {

base::Error PluginBeingStopped(const std::string& name) {
  return base::Errorf("plugin {} is being stopped", name);
}

base::Error SequenceEnded(const std::string& name) {
  return base::Errorf("plugin {} not started: its start sequence has ended", name);
}

PluginStarts::Sequence::Sequence(PluginStarts& starts, std::uint64_t id,
                                 std::shared_ptr<base::Signal> ended,
                                 base::MonoClock::time_point deadline)
    : starts_(starts), id_(id), ended_(std::move(ended)), deadline_(deadline) {}

// Removing the entry keeps later holds from matching a sequence that is gone. The timer's callback
// owns a reference to the signal and uses nothing else of this object.
PluginStarts::Sequence::~Sequence() {
  if (expiry_) base::Monotonic().Cancel(*expiry_);
  base::MutexLock lock(starts_.startingMu_);
  starts_.sequences_.erase(id_);
}

PluginStarts::StopHold::StopHold(PluginStarts& starts, std::vector<std::string> names)
    : starts_(&starts), names_(std::move(names)) {}

// The moved-from hold is left with a null starts_, so its destructor releases nothing and the
// counts are lowered only once.
PluginStarts::StopHold::StopHold(StopHold&& other) noexcept
    : starts_(std::exchange(other.starts_, nullptr)), names_(std::move(other.names_)) {}

PluginStarts::StopHold::~StopHold() {
  if (starts_) starts_->release(names_);
}

base::Result<std::string> PluginStarts::start(const std::string& name, const Ask& ask,
                                              const Launch& launch) {
  // A start that waited without joining checks everything again: meanwhile a hold may have come,
  // its sequence may have ended, or another waiter may have taken the name.
  for (;;) {
    std::shared_ptr<Flight> in_progress;
    std::shared_ptr<Flight> mine;
    {
      base::MutexLock lock(startingMu_);
      if (heldForStop_.contains(name)) return base::Fail(PluginBeingStopped(name));
      // A hold ends sequences under this lock: a start that passes here is one the hold finds in
      // progress and cancels.
      if (ask.sequence && ask.sequence->ended().IsClosed()) {
        return base::Fail(SequenceEnded(name));
      }
      if (auto found = startingPlugins_.find(name); found != startingPlugins_.end()) {
        in_progress = found->second;
      } else {
        mine = std::make_shared<Flight>(ask.version, ask.sequence ? ask.sequence->ended_ : nullptr);
        startingPlugins_.emplace(name, mine);
      }
    }
    if (mine) return lead(name, mine, launch);
    // With 1.0.0 in progress, asks for an empty version or 1.0.0 join, while 2.0.0 waits and
    // loops. Versions are compared as asked: a flight begun with an empty version is joined only
    // by empty asks.
    const bool joins = ask.join && (ask.version.empty() || ask.version == in_progress->version);
    logger_.Debug("plugin start in progress, waiting for it", "plugin", name, "joins", joins);
    in_progress->done.Wait();
    if (joins) return *in_progress->outcome;
  }
}

base::Result<std::string> PluginStarts::lead(const std::string& name,
                                             const std::shared_ptr<Flight>& flight,
                                             const Launch& launch) {
  // Whatever way the launch ends, its name is free again and its waiters wake.
  struct Ending {
    PluginStarts& starts;
    const std::string& name;
    Flight& flight;
    ~Ending() {
      {
        // The name is freed before done closes, so that a woken waiter that loops does not find
        // this finished flight again.
        base::MutexLock lock(starts.startingMu_);
        starts.startingPlugins_.erase(name);
      }
      flight.done.Close();
    }
  };
  const Ending ending{*this, name, *flight};
  flight->outcome = launch(flight->cancelled);
  return *flight->outcome;
}

PluginStarts::StopHold PluginStarts::holdForStop(std::vector<std::string> names) {
  std::vector<std::shared_ptr<Flight>> in_progress;
  {
    base::MutexLock lock(startingMu_);
    const std::set<std::string> asked(names.begin(), names.end());
    std::set<const base::Signal*> ended;
    for (const auto& [id, sequence] : sequences_) {
      const bool overlaps = std::any_of(asked.begin(), asked.end(), [&](const std::string& name) {
        return sequence.names.contains(name);
      });
      if (!overlaps) continue;
      // Under the lock its starts are checked under: none of them begins once this is done.
      sequence.ended->Close();
      ended.insert(sequence.ended.get());
    }
    for (const auto& [name, flight] : startingPlugins_) {
      const bool asked_for = asked.contains(name);
      // A flight outside a sequence has a null pointer here, which is never in `ended`, so it
      // matches by name alone.
      if (!asked_for && !ended.contains(flight->sequence.get())) continue;
      in_progress.push_back(flight);
      if (!asked_for) names.push_back(name);
    }
    for (const std::string& name : names)
      ++heldForStop_[name];
  }
  // Cancelling and waiting happen after the lock is released, because a flight takes startingMu_
  // to free its name before it is done.
  StopHold hold(*this, std::move(names));
  for (const auto& flight : in_progress)
    flight->cancelled.Close();
  // No new start of a held name begins, so these are all there are; each gives up promptly.
  for (const auto& flight : in_progress)
    flight->done.Wait();
  return hold;
}

std::unique_ptr<PluginStarts::Sequence> PluginStarts::beginSequence(
    const std::vector<std::string>& names, base::MonoClock::time_point deadline) {
  auto ended = std::make_shared<base::Signal>();
  std::uint64_t id;
  {
    base::MutexLock lock(startingMu_);
    id = nextSequence_++;
    sequences_.emplace(id, SequenceNames{{names.begin(), names.end()}, ended});
  }
  std::unique_ptr<Sequence> sequence(new Sequence(*this, id, ended, deadline));
  if (deadline != base::MonoClock::time_point::max()) {
    sequence->expiry_ = base::Monotonic().ScheduleAt(deadline, [ended] { ended->Close(); });
  }
  return sequence;
}

bool PluginStarts::starting(const std::string& name) const {
  base::MutexLock lock(startingMu_);
  return startingPlugins_.contains(name);
}

void PluginStarts::release(const std::vector<std::string>& names) {
  base::MutexLock lock(startingMu_);
  for (const std::string& name : names) {
    auto found = heldForStop_.find(name);
    // start() only tests whether the name is present, so the entry must go at zero. Two holds give
    // 2, then 1 (still refused), then removal.
    if (found != heldForStop_.end() && --found->second == 0) heldForStop_.erase(found);
  }
}

}  // namespace belmoric::plugin_runtime
