#include "internal/config/defaults.h"

namespace belmoric::config {

Value getOSDefaults(Value tree) {
  tree["agent"]["plugin_dir"] = "/usr/lib/belmoric-agent/plugins";
  tree["agent"]["config_file_path"] = "/etc/belmoric-agent/belmoric.conf";
  tree["database"]["db_file_path"] = "/var/lib/belmoric-agent/data/belmoric_database.db";
  // Everything goes to the log file; warnings and errors also to standard error, which is the
  // journal under the service manager, so that the service's own status shows a failing agent.
  tree["logging"]["outputs"] = Value::array({
      Value{
          {"type", "file"},
          {"config",
           {
               {"path", "/var/log/belmoric-agent/agent.log"},
               {"max_size", 100},
               {"max_age", 7},
               {"max_files", 3},
               {"compress", true},
           }},
      },
      Value{{"type", "stderr"}, {"config", {{"level", "warn"}}}},
  });
  return tree;
}

}  // namespace belmoric::config
