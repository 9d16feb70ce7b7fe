/*
 * Routes requests from the message bus to the module or plugin that handles their exchange and
 * method, and keeps the tables that say who that is. A registration checks for conflicting
 * holders, writes its table entry and then has the bus serve the exchange. Removal takes the entry
 * out first and gives the exchange back once no table names it. The conflict checks and the
 * hand-back read the bare presence of an exchange key, so a key whose last method goes must go
 * with it. Changes hold the lock exclusively from check to bus call; routing holds it shared, for
 * its lookups alone.
 */
#include "internal/rpc/rpc_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/pluginidentity/identity.h"

namespace belmoric::rpc {
namespace {

constexpr char kRpcErrorSourceKey[] = "__rpc_error_source";
constexpr std::string_view kControlExchangeSuffix = ".v1.control";

// The plugin whose control exchange `exchange` is ("victim" for "victim.v1.control"); empty for
// any other exchange.
std::string_view ControlExchangeOwner(std::string_view exchange) {
  // For "victim.v1.control" the 11-character suffix is cut from 17 characters, which leaves
  // "victim". A bare ".v1.control" also yields an empty owner, so RegisterPluginHandler treats it
  // like any ordinary exchange. The result points into the caller's string and must not outlive
  // it.
  if (!exchange.ends_with(kControlExchangeSuffix)) return {};
  return exchange.substr(0, exchange.size() - kControlExchangeSuffix.size());
}

// Two identities of one plugin: only one instance of a plugin runs at a time, so the other is an
// earlier instance whose entries outlived it.
bool EarlierInstanceOfSamePlugin(std::string_view holder, std::string_view plugin_id) {
  // An instance that registers a second handler must not count as its own predecessor: its first
  // handler would be removed by the second registration.
  if (holder == plugin_id) return false;
  // An id that does not parse names no plugin to compare with, so it never retires anyone's
  // handlers.
  auto parsed = pluginidentity::Parse(plugin_id);
  return parsed && pluginidentity::BelongsTo(holder, parsed->plugin_name);
}

}  // namespace

std::shared_ptr<RpcManager> NewRpcManager(std::shared_ptr<core::MessageBus> bus,
                                          const core::AgentConfigInterface* agent_cfg,
                                          RpcManagerOptions options) {
  logging::Logger logger = logging::NewModuleLogger("agent-core:rpc-manager");
  if (!bus) {
    logger.Error("communication manager initialization failed", "error",
                 "MessageBus instance is nil");
    return nullptr;
  }
  // The query interface is looked up on the bus object itself, before `bus` is moved from. The
  // manager keeps both the reference and shared ownership of the bus, so the reference stays valid
  // as long as the manager does.
  const auto* handlers = dynamic_cast<const core::ReplyHandlerQuery*>(bus.get());
  if (handlers == nullptr) {
    logger.Error("communication manager initialization failed", "error",
                 "MessageBus instance cannot report which exchanges have reply handlers");
    return nullptr;
  }
  return std::make_shared<RpcManager>(std::move(bus), *handlers, agent_cfg, options);
}

RpcManager::RpcManager(std::shared_ptr<core::MessageBus> bus,
                       const core::ReplyHandlerQuery& handlers,
                       const core::AgentConfigInterface* agent_cfg, RpcManagerOptions options)
    : logger_(logging::NewModuleLogger("agent-core:rpc-manager")),
      msg_bus_(std::move(bus)),
      agent_cfg_(agent_cfg),
      bus_handlers_(handlers),
      options_(options) {}

RpcManager::~RpcManager() {
  // Closing comes before waiting: an idle sender sleeps until a call is queued, its stream's owner
  // goes or this signal closes, so waiting first could block for good. Joining here also keeps the
  // signal alive for as long as a sender can look at it.
  closing_.Close();
  senders_.Wait();
}

// The metadata mark lets a requester tell a failure made by the router from an error in a module's
// own reply, which is passed on without the mark. Being static, this also serves the bus callback
// when the manager is gone.
core::RpcReply RpcManager::InternalFailure(base::Error error) {
  return core::RpcReply{{}, {{kRpcErrorSourceKey, "internal"}}, std::move(error)};
}

base::Error RpcManager::NoHandlerError(const std::string& exchange, const std::string& method) {
  return base::Errorf("no registered module or plugin handler found for exchange='{}' method='{}'",
                      exchange, method);
}

base::Result<> RpcManager::ServeExchangeLocked(const std::string& exchange) {
  // Several handlers can share one exchange, but the bus is asked to serve it just once; later
  // registrations end here.
  if (serving_exchanges_.contains(exchange)) return {};
  // Weak: the bus keeps its handlers until it closes, which may be after the manager is gone.
  core::RpcHandlerFunc routing = [weak = weak_from_this()](
                                     const std::string& exchange, const std::string& method,
                                     const std::string& source, const core::Metadata& metadata,
                                     const std::string& payload) {
    // The locked pointer keeps the manager alive until this request has its reply, even if its
    // last other owner lets go meanwhile.
    if (auto self = weak.lock()) {
      return self->HandleBusRequest(exchange, method, source, metadata, payload);
    }
    return InternalFailure(NoHandlerError(exchange, method));
  };
  if (auto served = msg_bus_->Serve(exchange, std::move(routing)); !served) {
    return base::Fail(served.error());
  }
  // Recorded only after the bus has accepted, so a failed attempt is tried again by the next
  // registration on this exchange.
  serving_exchanges_.insert(exchange);
  return {};
}

void RpcManager::UnserveIfUnusedLocked(const std::string& exchange) {
  // An exchange stays served while any of the three handler tables still names it. One that the
  // manager does not serve is left alone, which also makes a repeated call harmless.
  if (!serving_exchanges_.contains(exchange) || module_method_handlers_.contains(exchange) ||
      plugin_method_handlers_.contains(exchange) || plugin_wildcard_handlers_.contains(exchange)) {
    return;
  }
  if (auto unserved = msg_bus_->Unserve(exchange); !unserved) {
    logger_.Debug("bus kept an exchange without handlers", "exchange", exchange, "error",
                  unserved.error());
    // The name stays in the set because the bus still has the callback. The next registration then
    // skips Serve, and the exchange is not mistaken for one with a foreign handler.
    return;
  }
  serving_exchanges_.erase(exchange);
}

bool RpcManager::ExchangeHasForeignHandlerLocked(const std::string& exchange) const {
  // The bus answers with a bare yes or no and does not say whose handler it has, so the exchanges
  // served by the manager itself are ruled out first.
  return !serving_exchanges_.contains(exchange) && bus_handlers_.HasReplyHandler(exchange);
}

base::Result<> RpcManager::RegisterModuleHandler(const std::string& module_id,
                                                 const std::string& exchange,
                                                 const std::string& method,
                                                 core::RpcHandlerFunc handler) {
  if (module_id.empty() || exchange.empty() || method.empty()) {
    return base::Fail(base::Error("moduleID, exchangeName, and methodTopic cannot be empty"));
  }
  if (!handler) return base::Fail(base::Error("handler function cannot be nil"));

  base::WriterLock lock(mu_);
  // Only a plugin's entry for this exact method blocks the module. A plugin wildcard does not:
  // HandleBusRequest looks at module methods first, so the module gets this method and the
  // wildcard keeps the others.
  if (auto plugins = plugin_method_handlers_.find(exchange);
      plugins != plugin_method_handlers_.end() && plugins->second.contains(method)) {
    return base::Fail(base::Errorf("'{}' already handled by plugin", method));
  }
  auto& methods = module_method_handlers_[exchange];
  if (methods.contains(method)) {
    logger_.Debug("overwriting existing module handler", "exchange", exchange, "method", method,
                  "module_id", module_id);
  }
  logger_.Debug("registering module handler", "exchange", exchange, "method", method, "module_id",
                module_id);
  // The last registration wins. The handler sits behind a shared pointer, so a request that
  // already copied the old one finishes with it while new requests get the replacement. The module
  // id is not stored; it appears only in the log records.
  methods[method] = std::make_shared<const core::RpcHandlerFunc>(std::move(handler));

  if (auto served = ServeExchangeLocked(exchange); !served) {
    logger_.Error("failed to start bus listener for exchange", "exchange", exchange, "error",
                  served.error());
    // This cannot drop a handler that was working before: an exchange with an older module entry
    // is already served, so ServeExchangeLocked would have succeeded at once. The exchange key
    // goes too when nothing is left under it, or later wildcard registrations would be refused on
    // its account.
    methods.erase(method);
    if (methods.empty()) module_method_handlers_.erase(exchange);
    return base::Fail(
        base::Wrapf(served.error(), "failed to start bus listener for exchange '{}'", exchange));
  }
  logger_.Debug("bus listener ready", "exchange", exchange);
  return {};
}

base::Result<> RpcManager::UnregisterModuleHandler(const std::string& module_id,
                                                   const std::string& exchange,
                                                   const std::string& method) {
  if (module_id.empty() || exchange.empty() || method.empty()) {
    return base::Fail(base::Error("moduleID, exchangeName, and methodTopic cannot be empty"));
  }
  base::WriterLock lock(mu_);
  auto methods = module_method_handlers_.find(exchange);
  // Removing a handler that is not there counts as success, so callers may unregister twice.
  if (methods == module_method_handlers_.end() || methods->second.erase(method) == 0) {
    logger_.Debug("no module handler found to unregister", "exchange", exchange, "method", method,
                  "module_id", module_id);
    return {};
  }
  if (methods->second.empty()) module_method_handlers_.erase(methods);
  UnserveIfUnusedLocked(exchange);
  logger_.Debug("unregistered module handler", "exchange", exchange, "method", method, "module_id",
                module_id);
  return {};
}

base::Result<> RpcManager::RegisterPluginHandler(const std::string& plugin_id,
                                                 const std::string& exchange,
                                                 const std::string& method_topic, bool wildcard) {
  if (plugin_id.empty() || exchange.empty()) {
    return base::Fail(base::Error("pluginID and exchangeName cannot be empty"));
  }
  base::WriterLock lock(mu_);
  auto module_methods = module_method_handlers_.find(exchange);
  const bool modules_serve = module_methods != module_method_handlers_.end();
  // Modules block a wildcard on the whole exchange but a single method only where they meet. If a
  // module handles "a", a plugin is refused the wildcard and "a" but may still register "b".
  const bool module_serves_method = modules_serve && module_methods->second.contains(method_topic);
  if (wildcard && (modules_serve || ExchangeHasForeignHandlerLocked(exchange))) {
    return base::Fail(base::Errorf(
        "cannot register wildcard handler for exchange '{}' because internal modules are "
        "handling methods on this exchange",
        exchange));
  }
  if (!wildcard) {
    if (method_topic.empty()) {
      return base::Fail(base::Error("methodTopic cannot be empty for non-wildcard handler"));
    }
    if (module_serves_method || ExchangeHasForeignHandlerLocked(exchange)) {
      return base::Fail(base::Errorf("'{}' already handled by module", method_topic));
    }
  }
  // A plugin's control exchange carries what the agent asks of that plugin (its on-demand
  // actions among them): whoever else served it would receive them in its place.
  if (const std::string_view owner = ControlExchangeOwner(exchange);
      !owner.empty() && !pluginidentity::BelongsTo(plugin_id, owner)) {
    return base::Fail(base::WrapWithMessage(
        core::ErrHandlerPermissionDenied,
        fmt::format("permission denied: exchange '{}' is served only by plugin '{}'", exchange,
                    owner)));
  }
  // This runs after the refusals above, so a denied registration removes nothing, and before the
  // lookups below, because it can erase the entries they would point to. If the earlier instance
  // was the last holder, the exchange is given back to the bus here and served again at the end.
  RetireEarlierInstanceLocked(exchange, plugin_id);

  auto wildcard_holder = plugin_wildcard_handlers_.find(exchange);
  const bool held_by_other =
      wildcard_holder != plugin_wildcard_handlers_.end() && wildcard_holder->second != plugin_id;
  if (wildcard) {
    if (held_by_other) {
      return base::Fail(
          base::Errorf("wildcard handler for exchange '{}' is already registered to plugin '{}'",
                       exchange, wildcard_holder->second));
    }
    logger_.Debug("registering plugin wildcard handler", "exchange", exchange, "plugin_id",
                  plugin_id);
    plugin_wildcard_handlers_[exchange] = plugin_id;
  } else {
    if (held_by_other) {
      return base::Fail(
          base::Errorf("exchange '{}' wildcard exists ({})", exchange, wildcard_holder->second));
    }
    auto& methods = plugin_method_handlers_[exchange];
    // An existing entry is left untouched: the same instance registering again succeeds, while a
    // different holder causes a refusal. Either way the method map is not empty, so no bare
    // exchange key is left behind.
    auto [entry, added] = methods.try_emplace(method_topic, plugin_id);
    if (!added && entry->second != plugin_id) {
      std::string holder = entry->second;
      return base::Fail(base::Errorf("'{}' already handled by '{}'", method_topic, holder));
    }
  }

  if (auto served = ServeExchangeLocked(exchange); !served) {
    return base::Fail(
        base::Wrapf(served.error(), "failed to setup RPC bus service for exchange '{}'", exchange));
  }
  return {};
}

void RpcManager::RetireEarlierInstanceLocked(const std::string& exchange,
                                             const std::string& plugin_id) {
  // This must be a copy: the removal erases the very table entries that hold the string while it
  // is still comparing against it.
  std::string earlier;
  if (auto holder = plugin_wildcard_handlers_.find(exchange);
      holder != plugin_wildcard_handlers_.end() &&
      EarlierInstanceOfSamePlugin(holder->second, plugin_id)) {
    earlier = holder->second;
  } else if (auto methods = plugin_method_handlers_.find(exchange);
             methods != plugin_method_handlers_.end()) {
    for (const auto& [method, holder] : methods->second) {
      if (EarlierInstanceOfSamePlugin(holder, plugin_id)) {
        earlier = holder;
        break;
      }
    }
  }
  if (earlier.empty()) return;
  // The runtime removes an instance's handlers when it stops it; these were left behind, and
  // would keep the plugin from serving its own exchanges for good.
  logger_.Warn("plugin handlers of an earlier instance replaced", "reason",
               "a plugin registered a handler that an earlier instance of it still held", "action",
               "the earlier instance's handlers were removed", "plugin_id", plugin_id,
               "earlier_plugin_id", earlier, "exchange", exchange);
  // Finding the earlier instance on this one exchange is enough to remove its handlers on every
  // exchange.
  RemovePluginHandlersLocked(earlier);
}

void RpcManager::UnregisterPluginHandler(const std::string& plugin_id) {
  base::WriterLock lock(mu_);
  RemovePluginHandlersLocked(plugin_id);
  logger_.Debug("unregistered plugin handlers", "plugin_id", plugin_id);
}

void RpcManager::RemovePluginHandlersLocked(const std::string& plugin_id) {
  std::vector<std::string> left;
  for (auto exchange = plugin_method_handlers_.begin();
       exchange != plugin_method_handlers_.end();) {
    // A count of zero means the plugin had nothing here. Otherwise the exchange is dropped only if
    // no other plugin's methods remain on it.
    if (std::erase_if(exchange->second,
                      [&](const auto& entry) { return entry.second == plugin_id; }) == 0) {
      ++exchange;
      continue;
    }
    if (!exchange->second.empty()) {
      ++exchange;
      continue;
    }
    // The name is copied before the erase destroys the key.
    left.push_back(exchange->first);
    exchange = plugin_method_handlers_.erase(exchange);
  }
  for (auto holder = plugin_wildcard_handlers_.begin();
       holder != plugin_wildcard_handlers_.end();) {
    if (holder->second != plugin_id) {
      ++holder;
      continue;
    }
    left.push_back(holder->first);
    holder = plugin_wildcard_handlers_.erase(holder);
  }
  // The exchanges are given back only after both tables are swept, since the check reads both. A
  // plugin that held methods and the wildcard on one exchange lists it twice; once the first call
  // has succeeded, the second finds nothing to do.
  for (const std::string& exchange : left)
    UnserveIfUnusedLocked(exchange);
}

std::size_t RpcManager::PluginHandlerCount(const std::string& plugin_id) const {
  base::ReaderLock lock(mu_);
  // Each method entry and each wildcard counts as one: two methods on one exchange plus a wildcard
  // on another make three.
  std::size_t held = 0;
  for (const auto& [exchange, methods] : plugin_method_handlers_) {
    held += static_cast<std::size_t>(std::ranges::count_if(
        methods, [&](const auto& entry) { return entry.second == plugin_id; }));
  }
  held += static_cast<std::size_t>(std::ranges::count_if(
      plugin_wildcard_handlers_, [&](const auto& entry) { return entry.second == plugin_id; }));
  return held;
}

core::RpcReply RpcManager::HandleBusRequest(const std::string& exchange, const std::string& method,
                                            const std::string& source,
                                            const core::Metadata& metadata,
                                            const std::string& payload) {
  // The pointer is copied under the lock and called after its release, so a slow handler does not
  // hold up registrations, and a handler may itself register or unregister without deadlock.
  HandlerPtr module_handler;
  {
    base::ReaderLock lock(mu_);
    if (auto methods = module_method_handlers_.find(exchange);
        methods != module_method_handlers_.end()) {
      if (auto handler = methods->second.find(method); handler != methods->second.end()) {
        module_handler = handler->second;
      }
    }
  }
  if (module_handler) {
    core::RpcReply reply = (*module_handler)(exchange, method, source, metadata, payload);
    if (reply.error) {
      logger_.Debug("module handler returned error", "exchange", exchange, "method", method,
                    "error", reply.error);
    }
    return reply;
  }

  std::string plugin_id;
  std::shared_ptr<StreamRecord> stream;
  {
    // The plugin and its stream are read under one lock, so they belong to the same state of the
    // tables. An exact method entry comes before the wildcard: with "m" held by one instance and
    // the wildcard by another, "m" goes to the first and "n" to the second.
    base::ReaderLock lock(mu_);
    if (auto methods = plugin_method_handlers_.find(exchange);
        methods != plugin_method_handlers_.end()) {
      if (auto entry = methods->second.find(method); entry != methods->second.end()) {
        plugin_id = entry->second;
      }
    }
    // An empty id can stand for "not found" because RegisterPluginHandler refuses empty plugin
    // ids.
    if (plugin_id.empty()) {
      if (auto holder = plugin_wildcard_handlers_.find(exchange);
          holder != plugin_wildcard_handlers_.end()) {
        plugin_id = holder->second;
      }
    }
    if (!plugin_id.empty()) {
      if (auto found = plugin_streams_.find(plugin_id); found != plugin_streams_.end()) {
        stream = found->second;
      }
    }
  }
  // A plugin's request that fails here is reported by that plugin's host service, in a few
  // records however often the plugin asks; the agent's own requesters hear of it at ERROR.
  const auto failure_level = [&source] {
    // A source that parses as a plugin identity is taken to be a plugin. The check runs only on
    // the failure paths, so requests that are routed do not pay for the parsing.
    return pluginidentity::Parse(source) ? logging::kLevelDebug : logging::kLevelError;
  };
  if (plugin_id.empty()) {
    logger_.Log(failure_level(), "rpc handler unavailable", "exchange", exchange, "method", method);
    return InternalFailure(NoHandlerError(exchange, method));
  }
  if (!stream) {
    logger_.Log(failure_level(), "plugin rpc stream unavailable", "exchange", exchange, "method",
                method, "plugin_id", plugin_id);
    return InternalFailure(base::Errorf(
        "plugin handler exists but no active gRPC stream found: exchange='{}' method='{}' "
        "plugin='{}'",
        exchange, method, plugin_id));
  }
  // The lock is released by now, as ForwardToPlugin requires. The shared record stays valid even
  // if the stream is unregistered in between.
  return ForwardToPlugin(exchange, method, source, metadata, payload, plugin_id, std::move(stream));
}

}  // namespace belmoric::rpc
