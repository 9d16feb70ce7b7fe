#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"

namespace belmoric::testplugin {

// The "database" plugin's key-value store as the test plugin plays it: values by namespace and
// key, kept in a JSON file that is rewritten after every "set", so that they outlive a restart of
// the agent.
class FileKV {
 public:
  // Loads `path` when it exists.
  static base::Result<std::unique_ptr<FileKV>> Open(std::filesystem::path path);

  // "get" answers the value as the payload (empty when none is stored); "set" stores metadata
  // "value". Both name it by metadata "namespace" and "key". Nothing when the method is silenced:
  // the request is never answered.
  std::optional<core::RpcReply> Handle(const std::string& method, const core::Metadata& metadata);

  // How `method` is answered from now on: refused with `text` (the next `times` requests, or all
  // of them when `times` is zero), never, or well again.
  void Refuse(const std::string& method, std::string text, int times);
  void Silence(const std::string& method);
  void Heal(const std::string& method);

 private:
  struct Misbehaviour {
    bool silent = false;
    std::string refusal;
    int times = 0;  // zero: until healed
  };

  explicit FileKV(std::filesystem::path path) : path_(std::move(path)) {}
  base::Result<> Save() const BELMORIC_REQUIRES(mu_);

  const std::filesystem::path path_;
  base::Mutex mu_;
  std::map<std::string, std::string> values_ BELMORIC_GUARDED_BY(mu_);  // by "<namespace>/<key>"
  std::map<std::string, Misbehaviour> misbehaviours_ BELMORIC_GUARDED_BY(mu_);  // by method
};

}  // namespace belmoric::testplugin
