/*
 * Recognises a descriptor connected to the journal and marks text with syslog priorities. The
 * check compares the device and inode in JOURNAL_STREAM with what fstat reports.
 */
#include "internal/logging/journal_stream.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace belmoric::logging {
namespace {

bool ParseDecimal(std::string_view text, std::uint64_t& out) {
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data(), end, out);
  // from_chars stops quietly at the first character that is no digit, so "12x" is refused by the
  // test on the end. For an unsigned result it also refuses a minus sign.
  return !text.empty() && error == std::errc() && at == end;
}

}  // namespace

bool IsJournalStream(int fd, std::string_view journal_stream) {
  const std::size_t colon = journal_stream.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!ParseDecimal(journal_stream.substr(0, colon), device) ||
      !ParseDecimal(journal_stream.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device &&
         static_cast<std::uint64_t>(st.st_ino) == inode;
}

namespace {

bool IsTheJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  return stream != nullptr && IsJournalStream(fd, stream);
}

}  // namespace

bool StderrIsJournal() {
  // The answer is kept for the life of the process, so redirecting the descriptor after the first
  // call goes unnoticed.
  static const bool journal = IsTheJournalStream(2);
  return journal;
}

bool StdoutIsJournal() {
  static const bool journal = IsTheJournalStream(1);
  return journal;
}

int JournalPriority(Level level) {
  if (level >= kLevelError) return 3;
  if (level >= kLevelWarn) return 4;
  if (level >= kLevelInfo) return 6;
  return 7;
}

std::string WithJournalPriority(std::string_view text, Level level) {
  const std::string prefix = "<" + std::to_string(JournalPriority(level)) + ">";
  std::string marked;
  for (std::size_t start = 0; start < text.size();) {
    // For "a\nb" the first end is 2, just past the line feed. Then find gives npos, which min cuts
    // to 2, and the end is 3. Empty text, whose size() - 1 would wrap, does not enter the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    marked += prefix;
    marked.append(text.substr(start, end - start));
    start = end;
  }
  return marked;
}

}  // namespace belmoric::logging
