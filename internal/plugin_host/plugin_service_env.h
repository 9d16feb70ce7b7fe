#pragma once

#include <memory>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/core/message_bus.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/core/rpc_manager_interface.h"
#include "internal/plugin_host/server_options.h"

namespace belmoric::plugin_host {

// What the collaborators of one plugin start's service share: the plugin's identity, the agent's
// services, the options and the service's stop. Set at construction and only read afterwards;
// `stopping` is cancelled once, by the service's Stop.
struct PluginServiceEnv {
  PluginServiceEnv(std::string plugin_id, std::shared_ptr<core::MessageBus> bus,
                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                   std::shared_ptr<core::PluginControllerInterface> controller,
                   PluginGRPCServerOptions options)
      : PluginServiceEnv(std::move(plugin_id), std::move(bus), std::move(rpc_manager),
                         std::move(controller), std::move(options),
                         base::WithCancel(base::Context::Background())) {}

  const std::string plugin_id;
  const std::shared_ptr<core::MessageBus> bus;
  const std::shared_ptr<core::RpcManagerInterface> rpc_manager;
  const std::shared_ptr<core::PluginControllerInterface> controller;
  const PluginGRPCServerOptions options;
  // Every subscription's context is a child of it, and every stream ends when it is done.
  const base::Context stopping;
  const base::CancelFunc stop;

 private:
  PluginServiceEnv(std::string plugin_id, std::shared_ptr<core::MessageBus> bus,
                   std::shared_ptr<core::RpcManagerInterface> rpc_manager,
                   std::shared_ptr<core::PluginControllerInterface> controller,
                   PluginGRPCServerOptions options,
                   std::pair<base::Context, base::CancelFunc> stopping_and_stop)
      : plugin_id(std::move(plugin_id)),
        bus(std::move(bus)),
        rpc_manager(std::move(rpc_manager)),
        controller(std::move(controller)),
        options(std::move(options)),
        stopping(std::move(stopping_and_stop.first)),
        stop(std::move(stopping_and_stop.second)) {}
};

}  // namespace belmoric::plugin_host
