/*
 * Reads facts about processes out of /proc: status entries, listings of all processes or of the
 * caller's children, one environment value, the real user and the boot id. Most calls load a whole
 * small file and parse it in memory, while the environment is scanned as a stream. The listings
 * gather pids first from directory names or "children" files and then read each status entry, so a
 * listing is no snapshot: processes may come and go while it is made. Single reads report failures
 * as errors, whereas listings drop what they cannot read.
 */
#include "internal/process/process_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/os_error.h"
#include "internal/base/unique_fd.h"

namespace belmoric::process {
namespace {

// Reads until end of file instead of asking for the size, because /proc files report a size of
// zero.
base::Result<std::string> readSmallFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// True only when the whole word is a number that fits T: "12a", an empty word and an overflow all
// fail. ListProcesses relies on this to pass over names such as "self".
template <class T>
bool parseNumber(std::string_view word, T& out) {
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
  return error == std::errc() && end == word.data() + word.size();
}

}  // namespace

base::Result<ProcessStat> ParseProcessStat(std::string_view text) {
  const auto invalid = [&] {
    return base::Fail(base::Errorf("unreadable process status: {}", text.substr(0, 64)));
  };
  const std::size_t open = text.find(" (");
  // The name may hold blanks and parentheses itself, so it runs to the last one: in "4243 (a) b
  // (c)) S" the first " (" opens it and the final ")" closes it.
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return invalid();
  ProcessStat stat;
  if (!parseNumber(text.substr(0, open), stat.pid)) return invalid();
  // The fields after the name, numbered as proc(5) numbers them: the state is the third.
  std::string_view rest = text.substr(close + 1);
  // The pid and the name are fields 1 and 2, so the first word read below becomes 3. The loop ends
  // after field 22, the start time, and whatever follows is ignored.
  int field = 2;
  while (!rest.empty() && field < 22) {
    // With only blanks left the search gives npos; the clamp to the size then empties rest, and
    // the empty word ends the loop.
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(end);
    if (word.empty()) break;
    ++field;
    bool ok = true;
    switch (field) {
      case 3:
        ok = word.size() == 1;
        stat.state = word[0];
        break;
      case 4:
        ok = parseNumber(word, stat.ppid);
        break;
      case 5:
        ok = parseNumber(word, stat.pgid);
        break;
      case 6:
        ok = parseNumber(word, stat.sid);
        break;
      case 22:
        ok = parseNumber(word, stat.start_time);
        break;
      default:
        break;
    }
    if (!ok) return invalid();
  }
  // Text that ran out early stops below 22 and is refused, so a stat without its start time is
  // never returned.
  if (field != 22) return invalid();
  return stat;
}

base::Result<ProcessStat> ReadProcessStat(pid_t pid) {
  auto text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return base::Fail(text.error());
  return ParseProcessStat(*text);
}

// An empty result can also mean that /proc could not be opened.
std::vector<ProcessStat> ListProcesses() {
  std::vector<ProcessStat> processes;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return processes;
  while (const dirent* entry = ::readdir(proc.get())) {
    pid_t pid = 0;
    if (!parseNumber(std::string_view(entry->d_name), pid)) continue;
    // Gone since the listing, or not ours to read: either way nothing to act on.
    if (auto stat = ReadProcessStat(pid)) processes.push_back(*stat);
  }
  return processes;
}

namespace {

// Whether the kernel lists each thread's children in /proc (CONFIG_PROC_CHILDREN).
bool childrenListed() {
  // Asked once and kept for the life of the process.
  static const bool listed = ::access("/proc/thread-self/children", R_OK) == 0;
  return listed;
}

// The pids a "children" file lists, one space after each.
void addChildren(const std::string& path, std::vector<pid_t>& pids) {
  auto text = readSmallFile(path);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    pid_t pid = 0;
    if (parseNumber(rest.substr(0, end), pid)) pids.push_back(pid);
    // Steps over the word and its blank: "12 34 " yields 12, then 34. The clamp covers a last word
    // with no blank after it.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
}

}  // namespace

std::vector<ProcessStat> ListChildren() {
  std::vector<ProcessStat> children;
  // Without those files, the children are picked out of a full listing by their parent pid, which
  // costs a read for every process.
  if (!childrenListed()) {
    const pid_t self = ::getpid();
    for (const ProcessStat& stat : ListProcesses()) {
      if (stat.ppid == self) children.push_back(stat);
    }
    return children;
  }
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
  if (!tasks) return children;
  while (const dirent* entry = ::readdir(tasks.get())) {
    pid_t tid = 0;
    // A thread that ends meanwhile hands its children to another, which lists them.
    if (parseNumber(std::string_view(entry->d_name), tid))
      addChildren("/proc/self/task/" + std::to_string(tid) + "/children", pids);
  }
  // A child handed from an ending thread to one read later can be listed twice; sorting puts equal
  // pids side by side, as unique needs.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  for (const pid_t pid : pids) {
    if (auto stat = ReadProcessStat(pid)) children.push_back(*stat);
  }
  return children;
}

// Scans the NUL-separated entries in chunks, holding only one that may still match, so a large
// environment is never kept whole. An empty optional means the name is not set; an error means the
// environment could not be read.
base::Result<std::optional<std::string>> ReadEnvironmentValue(pid_t pid, std::string_view name) {
  // A mark of the agent's is short; an entry that runs longer is no entry looked for.
  constexpr std::size_t kLongestEntry = 512;
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Fail(base::PathError("open", path, errno));
  // The "=" belongs to the prefix, so that looking for FOO does not match FOOBAR=1.
  const std::string prefix = std::string(name) + "=";
  // The entry under way, while it may still be the one looked for.
  std::string entry;
  bool skipping = false;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    for (const char c : std::string_view(buffer, static_cast<std::size_t>(n))) {
      if (c == '\0') {
        if (!skipping && entry.starts_with(prefix)) return entry.substr(prefix.size());
        entry.clear();
        skipping = false;
        continue;
      }
      if (skipping) continue;
      entry.push_back(c);
      // Compares only what has arrived: for the prefix "AB=", "A" stays a candidate, while "AC"
      // fails and the rest is skipped up to the next NUL. The entry outlives a buffer, so one
      // split between two reads still matches.
      const std::size_t compared = std::min(entry.size(), prefix.size());
      if (entry.size() > kLongestEntry || entry.compare(0, compared, prefix, 0, compared) != 0) {
        entry.clear();
        skipping = true;
      }
    }
  }
  // The last entry may lack its terminator when the program wrote over its environment.
  if (!skipping && entry.starts_with(prefix)) return entry.substr(prefix.size());
  return std::optional<std::string>();
}

base::Result<uid_t> ReadRealUser(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  auto text = readSmallFile(path);
  if (!text) return base::Fail(text.error());
  // The newline ties the match to the start of a line; of the ids on that line, the first is the
  // real one.
  constexpr std::string_view kUid = "\nUid:";
  const std::size_t at = text->find(kUid);
  if (at != std::string::npos) {
    std::string_view rest = std::string_view(*text).substr(at + kUid.size());
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    uid_t uid = 0;
    if (parseNumber(rest.substr(0, std::min(rest.find_first_of(" \t\n"), rest.size())), uid))
      return uid;
  }
  return base::Fail(base::Errorf("{}: no real user", path));
}

base::Result<std::string> BootId() {
  auto text = readSmallFile("/proc/sys/kernel/random/boot_id");
  if (!text) return base::Fail(text.error());
  // The kernel ends the id with a newline, which would spoil a comparison with a stored id.
  while (!text->empty() && (text->back() == '\n' || text->back() == ' '))
    text->pop_back();
  if (text->empty()) return base::Fail(base::Error("empty boot id"));
  return text;
}

}  // namespace belmoric::process
