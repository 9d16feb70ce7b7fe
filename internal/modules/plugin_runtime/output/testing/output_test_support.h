#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/logging/logger.h"

namespace belmoric::plugin_runtime::testing {

// A logging output that keeps every record and lets a test wait for one.
class RecordingOutput final : public logging::Handler {
 public:
  bool Enabled(logging::Level) const override { return true; }
  base::Result<> Handle(const logging::Record& record) const override {
    {
      base::MutexLock lock(mu_);
      records_.push_back(record);
      threads_.push_back(std::this_thread::get_id());
    }
    changed_.NotifyAll();
    return {};
  }
  logging::HandlerPtr WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  logging::HandlerPtr WithGroup(std::string_view) const override { return shared_from_this(); }

  std::vector<logging::Record> Records() const {
    base::MutexLock lock(mu_);
    return records_;
  }

  // The records with this message.
  std::vector<logging::Record> WithMessage(std::string_view message) const {
    std::vector<logging::Record> found;
    for (auto& record : Records()) {
      if (record.message == message) found.push_back(record);
    }
    return found;
  }

  // The threads that wrote the records with this message.
  std::vector<std::thread::id> ThreadsOf(std::string_view message) const {
    base::MutexLock lock(mu_);
    std::vector<std::thread::id> found;
    for (std::size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].message == message) found.push_back(threads_[i]);
    }
    return found;
  }

  // Waits until a record with this message has arrived; false when `limit` (real time, a
  // guard against a hanging test) passed first.
  bool WaitForMessage(std::string_view message,
                      std::chrono::seconds limit = std::chrono::seconds(30)) const {
    base::MutexLock lock(mu_);
    return base::testing::WaitBounded(changed_, mu_, limit, [&]() BELMORIC_REQUIRES(mu_) {
      for (const auto& record : records_) {
        if (record.message == message) return true;
      }
      return false;
    });
  }

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  mutable std::vector<logging::Record> records_ BELMORIC_GUARDED_BY(mu_);
  mutable std::vector<std::thread::id> threads_ BELMORIC_GUARDED_BY(mu_);
};

// The root and module loggers of a stream, each recording what reaches it.
struct RecordingLoggers {
  std::shared_ptr<RecordingOutput> root_output = std::make_shared<RecordingOutput>();
  std::shared_ptr<RecordingOutput> module_output = std::make_shared<RecordingOutput>();
  logging::Logger root{root_output};
  logging::Logger module{module_output};
};

inline const logging::Value* FindAttr(const std::vector<logging::Attr>& attrs,
                                      std::string_view key) {
  for (const auto& attr : attrs) {
    if (attr.key == key) return &attr.value;
  }
  return nullptr;
}

inline std::vector<std::string> AttrKeys(const std::vector<logging::Attr>& attrs) {
  std::vector<std::string> keys;
  for (const auto& attr : attrs)
    keys.push_back(attr.key);
  return keys;
}

template <class T>
std::optional<T> AttrAs(const std::vector<logging::Attr>& attrs, std::string_view key) {
  const logging::Value* value = FindAttr(attrs, key);
  if (value == nullptr || value->As<T>() == nullptr) return std::nullopt;
  return *value->As<T>();
}

}  // namespace belmoric::plugin_runtime::testing
