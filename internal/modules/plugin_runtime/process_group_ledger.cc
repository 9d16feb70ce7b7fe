/*
 * Keeps a text file of the plugin process groups that are running, and uses the one an earlier
 * agent left to end what still runs. The file is read and its groups are ended in open, which then
 * starts the new list; recordStarted and recordEnded change that list and rewrite the whole file
 * under mu_. Both record nothing until open has set path_, so open has to come before the first
 * plugin starts.
 */
#include "internal/modules/plugin_runtime/process_group_ledger.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <utility>

#include "internal/base/atomic_file.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/os_error.h"
#include "internal/base/own_file.h"
#include "internal/base/set_aside.h"
#include "internal/modules/plugin_runtime/runtime_options.h"

namespace belmoric::plugin_runtime {
namespace {

// Compared whole by parseLedger, so a file with another number after the name is refused outright
// instead of being half understood.
constexpr std::string_view kHeader = "belmoric-plugin-process-groups 1";
constexpr std::string_view kBootPrefix = "boot ";
constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0600;

// The lines are views into `text`, which must outlive them. A final newline adds no empty line,
// but an empty line in the middle is kept: "a\n\nb" gives three.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    lines.push_back(text.substr(0, end));
    // Without a final newline `end` is already the size, and removing one more than that from a
    // view is undefined; hence the second min.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Splits on runs of spaces only, so "a  b" gives two words and a line of spaces gives none. The
// words are views into the line.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = std::min(line.find(' '), line.size());
    words.push_back(line.substr(0, end));
    line.remove_prefix(end);
  }
  return words;
}

// The number must fill the whole word: "12x" stops before the "x" and is refused, as are an empty
// word and a value too large for T.
template <class T>
bool parseNumber(std::string_view word, T& out) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

// The plugin id goes in as it is, so it must be neither empty nor hold a space or newline:
// parseLedger wants exactly four words on a line.
std::string formatLedger(const LedgerContents& contents) {
  std::string text = fmt::format("{}\n{}{}\n", kHeader, kBootPrefix, contents.boot_id);
  for (const LedgerEntry& entry : contents.entries) {
    text += fmt::format("{} {} {} {}\n", entry.pgid, entry.start_time, entry.sid, entry.plugin_id);
  }
  return text;
}

// All or nothing: one damaged entry refuses the whole ledger, so no group is ended on the strength
// of a partly readable file.
base::Result<LedgerContents> parseLedger(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  if (lines.size() < 2 || lines[0] != kHeader || !lines[1].starts_with(kBootPrefix)) {
    return base::Fail(base::Error("not a process group ledger"));
  }
  LedgerContents contents;
  contents.boot_id = std::string(lines[1].substr(kBootPrefix.size()));
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::vector<std::string_view> words = splitWords(lines[i]);
    LedgerEntry entry;
    // A pgid of 1 belongs to init, and zero or a negative number cannot name a plugin's leader, so
    // these count as damage even though they parse.
    if (words.size() != 4 || !parseNumber(words[0], entry.pgid) ||
        !parseNumber(words[1], entry.start_time) || !parseNumber(words[2], entry.sid) ||
        entry.pgid <= 1) {
      return base::Fail(base::Errorf("line {} of the process group ledger is damaged", i + 1));
    }
    entry.plugin_id = std::string(words[3]);
    contents.entries.push_back(std::move(entry));
  }
  return contents;
}

namespace {

// Which recorded plugin a process of an earlier agent run belongs to, if any: a member of its
// group, or a helper that left the group and carries the plugin's mark. A process's mark is read
// once.
class EarlierPlugins {
 public:
  // `entries` is kept by reference and `live` points into it, so the vector must outlive this
  // object and stay unchanged.
  EarlierPlugins(const std::vector<LedgerEntry>& entries, std::vector<const LedgerEntry*> live)
      : entries_(entries), live_(std::move(live)), user_(::getuid()) {
    for (const LedgerEntry& entry : entries_)
      earliest_ = std::min(earliest_, entry.start_time);
  }

  struct Owner {
    const LedgerEntry* entry = nullptr;
    bool left_group = false;
  };

  // Group membership is tried first, as it needs nothing beyond `stat`; the environment is read
  // only for a process that no live group claims.
  Owner of(const process::ProcessStat& stat) {
    for (const LedgerEntry* entry : live_) {
      // With an entry of pgid 4242, start 987654 and session 100, a process of that group and
      // session started at 987700 belongs to it, and one started at 987000 does not.
      if (stat.pgid == entry->pgid && stat.sid == entry->sid &&
          stat.start_time >= entry->start_time)
        return {entry, false};
    }
    const LedgerEntry* marked = markedBy(stat);
    return {marked, marked != nullptr};
  }

 private:
  // A mark is only text: whoever starts a process chooses its environment. It counts only on a
  // process of the agent's own user (so that no other user can have one of theirs ended, nor
  // have it run a program that changes users with a mark of their choice) that started no
  // earlier than the plugin it names, on this boot.
  const LedgerEntry* markedBy(const process::ProcessStat& stat) {
    // Older than every recorded plugin, so no mark could count; this spares reading its user and
    // environment.
    if (stat.start_time < earliest_) return nullptr;
    // The start time is part of the key because a pid can be reused while this object lives; the
    // new holder must not inherit the old answer.
    const auto key = std::pair(stat.pid, stat.start_time);
    if (auto known = marks_.find(key); known != marks_.end()) return known->second;
    const LedgerEntry* owner = nullptr;
    auto user = process::ReadRealUser(stat.pid);
    // An unreadable user is treated like another user: the environment is not read and the process
    // has no mark.
    auto mark = user && *user == user_
                    ? process::ReadEnvironmentValue(stat.pid, kInstanceEnvironmentName)
                    : base::Result<std::optional<std::string>>(std::nullopt);
    if (mark && *mark) {
      for (const LedgerEntry& entry : entries_) {
        // The loop does not stop at a match, so if two entries share a plugin id and both started
        // early enough, the later one in the list is taken.
        if (entry.plugin_id == **mark && stat.start_time >= entry.start_time) owner = &entry;
      }
    }
    // A null answer is stored too, so a process without a usable mark is not read again on later
    // scans.
    marks_.emplace(key, owner);
    return owner;
  }

  const std::vector<LedgerEntry>& entries_;
  const std::vector<const LedgerEntry*> live_;
  const uid_t user_;
  std::uint64_t earliest_ = std::numeric_limits<std::uint64_t>::max();
  std::map<std::pair<pid_t, std::uint64_t>, const LedgerEntry*> marks_;
};

}  // namespace

// Scans once to report what runs, ends it, and scans again only if something survived. The entries
// returned are copies, so they do not depend on `entries`.
std::vector<LedgerEntry> endRecordedGroups(const std::vector<LedgerEntry>& entries,
                                           const process::GroupEndTimes& times,
                                           const logging::Logger& logger) {
  if (entries.empty()) return {};
  std::vector<const LedgerEntry*> live;
  for (const LedgerEntry& entry : entries) {
    auto holder = process::ReadProcessStat(entry.pgid);
    // No process at the pid keeps the entry live, since members can outlast their leader. Recorded
    // at 987654 but now held by a process started at 990000, the pid has passed on: the entry
    // leaves `live` but stays in `entries`, where marks can still match it.
    if (!holder || holder->start_time == entry.start_time) live.push_back(&entry);
  }
  // A group whose leader's pid has passed on is gone; its helpers may not be.
  EarlierPlugins plugins(entries, std::move(live));
  struct Found {
    std::int64_t processes = 0;
    std::int64_t left_group = 0;
  };
  // Which plugins have processes left, and how many.
  auto count = [&plugins] {
    // The keys point into one vector, so iterating the map, and thus the log, follows the order of
    // the ledger.
    std::map<const LedgerEntry*, Found> counts;
    for (const process::ProcessStat& stat : process::ListProcesses()) {
      if (stat.ended() || stat.pid == ::getpid()) continue;
      const EarlierPlugins::Owner owner = plugins.of(stat);
      if (owner.entry == nullptr) continue;
      Found& found = counts[owner.entry];
      ++found.processes;
      if (owner.left_group) ++found.left_group;
    }
    return counts;
  };
  const auto found = count();
  // Nothing left to end: return before any log line or wait.
  if (found.empty()) return {};
  for (const auto& [entry, processes] : found) {
    logger.Warn("plugin of an earlier agent run found running", "reason",
                "the agent that started it ended without stopping it", "action",
                "none; it is ended before any plugin starts", "plugin_id", entry->plugin_id, "pgid",
                static_cast<std::int64_t>(entry->pgid), "processes", processes.processes,
                "left_group", processes.left_group);
  }
  // Chosen by the same rule as the count above, sharing its remembered marks, so what is ended
  // matches what was reported.
  const process::GroupEnding ended = process::EndProcesses(
      [&plugins](const process::ProcessStat& stat) { return plugins.of(stat).entry != nullptr; },
      times);
  logger.Info("plugins of an earlier agent run ended", "terminated",
              static_cast<std::int64_t>(ended.terminated), "killed",
              static_cast<std::int64_t>(ended.killed));
  if (ended.survivors == 0) return {};
  std::vector<LedgerEntry> surviving;
  // `survivors` is only a total; a second count tells which plugins they belong to. Two survivors
  // of one plugin keep one entry.
  for (const auto& [entry, processes] : count()) {
    logger.Error("plugin of an earlier agent run left running", "reason",
                 "its processes did not end when killed", "action", "end the processes by hand",
                 "plugin_id", entry->plugin_id, "pgid", static_cast<std::int64_t>(entry->pgid),
                 "processes", processes.processes);
    surviving.push_back(*entry);
  }
  return surviving;
}

// The three early returns leave path_ unset, which turns recording off for recordStarted and
// recordEnded.
void ProcessGroupLedger::open(const std::string& path, const process::GroupEndTimes& times) {
  if (path.empty()) {
    logger_.Debug("plugin process groups not recorded: no data directory");
    return;
  }
  // Start times mean something only within one boot; without its identity, old entries could not
  // be judged nor new ones labelled.
  auto boot = process::BootId();
  if (!boot) {
    logging::LogDegradation(logger_, "plugin process groups not recorded",
                            "the boot identity could not be read",
                            "plugins left by a killed agent are not ended at the next start",
                            "boot identity read failure details", boot.error());
    return;
  }
  // Groups whose processes outlived their kill stay listed for the next start.
  std::vector<LedgerEntry> kept;
  // Ending a group is root's to do: a ledger that another user could have written would let them
  // name any process group of the machine. Nor is it destroyed: it is evidence of what they did,
  // or of an earlier installation that ran as another user.
  auto text = fs_.ReadOwnFile(path);
  if (!text && base::Is(text.error(), base::ErrNotOwnFile)) {
    const std::string reason =
        fmt::format("the ledger is not the agent's own: {}", text.error().Message());
    // This has to happen before writeLocked below, whose rename would otherwise replace the
    // refused file.
    auto aside = base::SetAsideRefused(fs_, path, base::SystemClock().Now());
    if (!aside) {
      logging::LogDegradation(
          logger_, "plugin process group ledger ignored", reason,
          "nothing it lists is ended, and no ledger is kept while it is there: plugins a killed "
          "agent leaves running need ending by hand; move the file away",
          "ledger ownership failure details", text.error(), "path", path, "set_aside_error",
          aside.error());
      // The file is still in place, and going on would overwrite it.
      return;
    }
    logging::LogDegradation(
        logger_, "plugin process group ledger ignored", reason,
        "nothing it lists is ended; plugins a killed agent left running may need ending by hand",
        "ledger ownership failure details", text.error(), "path", path, "moved_to", *aside);
  } else if (!text && !base::Is(text.error(), base::ErrNotExist)) {
    // A missing file is an ordinary first start and is not reported. An unreadable or damaged one
    // is, and then gives way to the fresh list below.
    logging::LogDegradation(logger_, "plugin process group ledger unreadable",
                            "the ledger of an earlier run could not be read",
                            "plugins a killed agent left running are not ended; end them by hand",
                            "ledger read failure details", text.error(), "path", path);
  } else if (text) {
    auto earlier = parseLedger(*text);
    if (!earlier) {
      logging::LogDegradation(logger_, "plugin process group ledger unreadable",
                              "the ledger of an earlier run is damaged",
                              "plugins a killed agent left running are not ended; end them by hand",
                              "ledger parse failure details", earlier.error(), "path", path);
    } else if (earlier->boot_id == *boot) {
      // With another boot id this is skipped and `kept` stays empty: the reboot ended those
      // processes, and their pids may now be anyone's.
      kept = endRecordedGroups(earlier->entries, times, logger_);
    }
  }
  // Locked only now, because ending groups can take the whole grace and kill wait, and nothing
  // before this touches guarded state.
  base::MutexLock lock(mu_);
  path_ = path;
  contents_ = {.boot_id = *boot, .entries = std::move(kept)};
  // Written even when the list is empty, so that the earlier agent's entries and boot id are
  // replaced at once.
  writeLocked();
}

void ProcessGroupLedger::recordStarted(pid_t pid, const std::string& plugin_id) {
  auto stat = process::ReadProcessStat(pid);
  base::MutexLock lock(mu_);
  if (path_.empty()) return;
  // Unreadable only once reaped, and the reap comes after this.
  if (!stat) return;
  // The pid doubles as the pgid, so the process must already lead its own group and be in its
  // final session when this is called.
  contents_.entries.push_back(
      {.pgid = pid, .start_time = stat->start_time, .sid = stat->sid, .plugin_id = plugin_id});
  writeLocked();
}

void ProcessGroupLedger::recordEnded(pid_t pid) {
  base::MutexLock lock(mu_);
  if (path_.empty()) return;
  // A pid that was not listed removes nothing, and the file is then left alone.
  const auto removed = std::erase_if(contents_.entries,
                                     [pid](const LedgerEntry& entry) { return entry.pgid == pid; });
  if (removed > 0) writeLocked();
}

// Writes the whole list each time. A failure is logged but not returned, and contents_ keeps the
// change, so the next successful write catches up.
void ProcessGroupLedger::writeLocked() {
  // Taken out under the lock: the analysis does not follow it into the lambda.
  const std::string path = path_;
  const std::string text = formatLedger(contents_);
  auto written = [&]() -> base::Result<> {
    if (auto made = fs_.MakeDirectories(base::PathDir(path), kDirectoryMode); !made) return made;
    // Built beside the ledger and renamed over it, so a later agent finds either the old list or
    // the new one whole, even if this one is killed midway.
    auto staged = base::StagedReplacement::Begin(path, path + ".tmp", kFileMode, {}, fs_);
    if (!staged) return base::Fail(staged.error());
    if (auto appended = staged->Append(text); !appended) return appended;
    // Closed before the rename, so that an error reported only on closing leaves the old ledger in
    // place.
    if (auto closed = staged->Close(); !closed) return closed;
    return staged->Rename();
  }();
  if (written) {
    failing_ = false;
    return;
  }
  // Only the first of a run of failures is logged; a success resets this, so fail, fail, succeed,
  // fail logs twice.
  if (failing_) return;
  failing_ = true;
  logging::LogDegradation(
      logger_, "plugin process group ledger not written", "the ledger file could not be replaced",
      "plugins a killed agent leaves running may not be ended at the next start",
      "ledger write failure details", written.error(), "path", path_);
}

}  // namespace belmoric::plugin_runtime
