#pragma once

#include <map>
#include <optional>
#include <string>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"
#include "internal/module/module.h"

namespace belmoric::module {

// Module names to modules. Entries are never removed.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Fails for an empty name and for a name already present.
  base::Result<> Register(ModulePtr module);
  std::optional<ModulePtr> Get(const std::string& name) const;

 private:
  mutable base::SharedMutex mu_;
  std::map<std::string, ModulePtr> modules_ BELMORIC_GUARDED_BY(mu_);
};

// The process-wide registry that the built-in modules are added to before the agent runs.
Registry& DefaultRegistry();

// Register and Get on the process-wide registry.
base::Result<> Register(ModulePtr module);
std::optional<ModulePtr> Get(const std::string& name);

}  // namespace belmoric::module
