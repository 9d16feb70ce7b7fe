#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "internal/logging/handler.h"
#include "internal/logging/writer.h"

namespace belmoric::logging::testing {

// An output that keeps what reaches it, enabled from `min_level` up, optionally failing.
class RecordingHandler final : public Handler {
 public:
  explicit RecordingHandler(Level min_level = kLevelTrace, std::string fail_with = {})
      : min_level_(min_level), fail_with_(std::move(fail_with)) {}

  bool Enabled(Level level) const override { return level >= min_level_; }
  base::Result<> Handle(const Record& record) const override {
    {
      std::lock_guard lock(mu_);
      records_.push_back(record);
    }
    if (!fail_with_.empty()) return base::Fail(base::Error(fail_with_));
    return {};
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    std::lock_guard lock(mu_);
    bound_.insert(bound_.end(), attrs.begin(), attrs.end());
    return shared_from_this();
  }
  HandlerPtr WithGroup(std::string_view name) const override {
    std::lock_guard lock(mu_);
    groups_.emplace_back(name);
    return shared_from_this();
  }

  std::vector<Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  std::vector<Attr> Bound() const {
    std::lock_guard lock(mu_);
    return bound_;
  }
  std::vector<std::string> Groups() const {
    std::lock_guard lock(mu_);
    return groups_;
  }

 private:
  const Level min_level_;
  const std::string fail_with_;
  mutable std::mutex mu_;
  mutable std::vector<Record> records_;
  mutable std::vector<Attr> bound_;
  mutable std::vector<std::string> groups_;
};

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
    std::lock_guard lock(mu_);
    if (!fail_with_.empty()) return base::Fail(base::Error(fail_with_));
    writes_.emplace_back(bytes);
    return {};
  }

  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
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
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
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
