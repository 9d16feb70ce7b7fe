/*
 * Maps names to shared modules behind a reader-writer lock.
 */
#include "internal/module/registry.h"

#include <utility>

namespace belmoric::module {

base::Result<> Registry::Register(ModulePtr module) {
  // Held across check and insert, so two callers cannot both add the same name.
  base::WriterLock lock(mu_);
  // A null module counts as one with an empty name.
  std::string name = module ? module->Name() : std::string();
  if (name.empty()) return base::Fail(base::Error("module name cannot be empty"));
  if (modules_.contains(name))
    return base::Fail(base::Errorf("module already registered: {}", name));
  modules_.emplace(std::move(name), std::move(module));
  return {};
}

std::optional<ModulePtr> Registry::Get(const std::string& name) const {
  base::ReaderLock lock(mu_);
  auto it = modules_.find(name);
  if (it == modules_.end()) return std::nullopt;
  return it->second;
}

Registry& DefaultRegistry() {
  // Constructed on first use, which lets static initialisers elsewhere register modules.
  static Registry registry;
  return registry;
}

base::Result<> Register(ModulePtr module) {
  return DefaultRegistry().Register(std::move(module));
}

std::optional<ModulePtr> Get(const std::string& name) {
  return DefaultRegistry().Get(name);
}

}  // namespace belmoric::module
