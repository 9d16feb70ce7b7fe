#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/logging/handler.h"

namespace belmoric::logging {

// The identity (for base::Is) of a write that found its output unusable before writing anything:
// the output cannot be opened, or not reopened after a rotation.
inline const base::Error ErrOutputUnavailable("log output unavailable");

// A byte sink of an output handler. One call carries one whole line or record; calls from
// different threads never interleave their bytes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual base::Result<> Write(std::string_view bytes) = 0;
  // One record's line at `level`, whose first `time_size` bytes are its time and the space after
  // it (0 for a line without). A sink that files records by their level and stamps their time
  // itself (the journal's stream) marks the line with the level and leaves that time out; any
  // other writes the line as it is.
  virtual base::Result<> WriteRecord(std::string_view bytes, Level /*level*/,
                                     std::size_t /*time_size*/) {
    return Write(bytes);
  }
  // True for a sink that stamps each line with its time itself (the journal's stream): text lines
  // written to it leave their own time out.
  virtual bool StampsTime() const { return false; }
};

// An open descriptor the writer does not own (standard error, standard output). On the journal's
// stream a record's line starts with its priority, "<N>", as the journal reads it.
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name, bool journal = false)
      : fd_(fd), name_(std::move(name)), journal_(journal) {}
  base::Result<> Write(std::string_view bytes) override;
  base::Result<> WriteRecord(std::string_view bytes, Level level, std::size_t time_size) override;
  bool StampsTime() const override { return journal_; }

 private:
  base::Mutex mu_;  // one write at a time on the descriptor
  const int fd_;
  const std::string name_;
  const bool journal_;
};

// The process's one writer per standard stream, so that every output on a stream shares its lock.
// Either is the journal's stream when the service manager connected it (StderrIsJournal,
// StdoutIsJournal).
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions; the error is the
// errno of the failed write(2).
base::Result<> WriteAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace belmoric::logging
