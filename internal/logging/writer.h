#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"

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
};

// An open descriptor the writer does not own (standard error, standard output).
class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  base::Result<> Write(std::string_view bytes) override;

 private:
  base::Mutex mu_;  // one write at a time on the descriptor
  const int fd_;
  const std::string name_;
};

// The process's one writer per standard stream, so that every output on a stream shares its lock.
std::shared_ptr<Writer> StderrWriter();
std::shared_ptr<Writer> StdoutWriter();

// Writes all of `bytes` to `fd`, resuming after short writes and interruptions; the error is the
// errno of the failed write(2).
base::Result<> WriteAll(int fd, std::string_view bytes, std::string_view name);

}  // namespace belmoric::logging
