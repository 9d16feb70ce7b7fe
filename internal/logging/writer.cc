/*
 * Writes log bytes to file descriptors. Both FdWriter methods end in WriteAll under the writer's
 * lock, and the two stream functions each share one writer across the process.
 */
#include "internal/logging/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/os_error.h"
#include "internal/logging/journal_stream.h"

namespace belmoric::logging {

base::Result<> WriteAll(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::PathError("write", name, errno));
    }
    // A short write leaves a remainder: after 4 of 10 bytes, the next pass writes the last 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

base::Result<> FdWriter::Write(std::string_view bytes) {
  base::MutexLock lock(mu_);
  return WriteAll(fd_, bytes, name_);
}

base::Result<> FdWriter::WriteRecord(std::string_view bytes, Level level, std::size_t time_size) {
  if (!journal_) return Write(bytes);
  // One write for the whole line, so that the journal never sees the prefix alone.
  std::string line = "<" + std::to_string(JournalPriority(level)) + ">";
  // With a `time_size` of 6, "12:00 ready" becomes "<N>ready". The min keeps substr from throwing
  // std::out_of_range when the line is shorter than `time_size`.
  line.append(bytes.substr(std::min(time_size, bytes.size())));
  return Write(line);
}

std::shared_ptr<Writer> StderrWriter() {
  static const auto writer =
      std::make_shared<FdWriter>(STDERR_FILENO, "/dev/stderr", StderrIsJournal());
  return writer;
}

std::shared_ptr<Writer> StdoutWriter() {
  static const auto writer =
      std::make_shared<FdWriter>(STDOUT_FILENO, "/dev/stdout", StdoutIsJournal());
  return writer;
}

}  // namespace belmoric::logging
