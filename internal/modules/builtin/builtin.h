#pragma once

#include "internal/base/result.h"
#include "internal/module/registry.h"

namespace belmoric::builtin {

// Adds one instance of each of the agent's ten modules to the registry (the process-wide one by
// default). Called once, before the command line runs; a failure names the module, and the
// program is expected to print it and exit with code 1.
base::Result<> RegisterBuiltinModules(module::Registry& registry = module::DefaultRegistry());

}  // namespace belmoric::builtin
