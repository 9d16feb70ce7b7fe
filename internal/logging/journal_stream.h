#pragma once

#include <string>
#include <string_view>

#include "internal/logging/handler.h"

namespace belmoric::logging {

// True when `fd` is the stream that JOURNAL_STREAM names ("<device>:<inode>", in decimal): the
// service manager connected it to the journal. A process that inherited the variable but not the
// stream (a plugin, a shell the agent started) finds another file there.
bool IsJournalStream(int fd, std::string_view journal_stream);

// IsJournalStream for standard error, or standard output, and this process's JOURNAL_STREAM,
// looked at once each. The service manager connects both to the journal.
bool StderrIsJournal();
bool StdoutIsJournal();

// The syslog priority under which the journal files a record of `level`: error, warning, info or
// debug (3, 4, 6, 7).
int JournalPriority(Level level);

// `text` with each of its lines marked with the priority of `level`, as the journal's stream reads
// it ("<3>"): for what is written there outside a record.
std::string WithJournalPriority(std::string_view text, Level level);

}  // namespace belmoric::logging
