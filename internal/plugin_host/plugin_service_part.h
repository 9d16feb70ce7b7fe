#pragma once

#include "internal/base/task_group.h"
#include "internal/logging/logger.h"
#include "internal/plugin_host/plugin_call_log.h"
#include "internal/plugin_host/plugin_registration.h"
#include "internal/plugin_host/plugin_service_env.h"

namespace belmoric::plugin_host {

// What each collaborator of one plugin start's service refers to: the env, who may call, the
// records of the plugin's calls and the service's task group, all of them the service's and
// outliving the collaborator. A task a collaborator starts in the group refers to it without
// owning it; the service stops and joins the group before any collaborator goes, so that none
// is ever destroyed on a task of its own.
class PluginServicePart {
 public:
  PluginServicePart(const PluginServiceEnv& env, const PluginRegistration& registration,
                    PluginCallLog& log, base::TaskGroup& tasks)
      : env_(env), registration_(registration), log_(log), logger_(log.logger()), tasks_(tasks) {}
  PluginServicePart(const PluginServicePart&) = delete;
  PluginServicePart& operator=(const PluginServicePart&) = delete;

 protected:
  ~PluginServicePart() = default;

  const PluginServiceEnv& env_;
  const PluginRegistration& registration_;
  PluginCallLog& log_;
  const logging::Logger& logger_;
  base::TaskGroup& tasks_;
};

}  // namespace belmoric::plugin_host
