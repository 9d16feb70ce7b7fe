#pragma once

#include <string>

namespace belmoric::core {

// Implemented by a bus whose exchanges can be served by handlers other than the RPC manager's:
// the manager asks before letting a plugin serve an exchange it does not route yet, so that a
// plugin never replaces the handler a module installed itself (such as "agent.v1.control").
class ReplyHandlerQuery {
 public:
  virtual ~ReplyHandlerQuery() = default;
  // True when Serve has installed a reply handler for the exchange.
  virtual bool HasReplyHandler(const std::string& exchange) const = 0;
};

}  // namespace belmoric::core
