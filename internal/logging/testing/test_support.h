#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/logging/handler.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"
#include "internal/logging/writer.h"

namespace belmoric::logging::testing {

// The logging test support in one include: RecordingHandler, AttrText, ScopedDefaultLogger, and
// below, StderrCapture, MemoryWriter, UseTimeZone and MakeRecord.

// Sends this process's standard error to a temporary file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/logging-stderr-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { Restore(); }

  // What was written so far; restores standard error.
  std::string Take() {
    Restore();
    std::string text;
    char buffer[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, n);
    return text;
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  int fd_ = -1;
  int saved_ = -1;
};

// A sink that keeps every write call separately, or fails them all with `fail_with`.
class MemoryWriter final : public Writer {
 public:
  explicit MemoryWriter(std::string fail_with = {}) : fail_with_(std::move(fail_with)) {}

  base::Result<> Write(std::string_view bytes) override {
    base::MutexLock lock(mu_);
    if (!fail_with_.empty()) return base::Fail(base::Error(fail_with_));
    writes_.emplace_back(bytes);
    return {};
  }

  std::vector<std::string> Writes() const {
    base::MutexLock lock(mu_);
    return writes_;
  }
  std::string Text() const {
    std::string text;
    for (const auto& write : Writes())
      text += write;
    return text;
  }

 private:
  const std::string fail_with_;
  mutable base::Mutex mu_;
  std::vector<std::string> writes_ BELMORIC_GUARDED_BY(mu_);
};

// Fixes the host's zone for the process, so that local times have a known offset.
inline void UseTimeZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

inline Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs = {}) {
  return Record{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs), {}};
}

}  // namespace belmoric::logging::testing
