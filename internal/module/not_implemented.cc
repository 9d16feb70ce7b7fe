/*
 * Builds a handler that logs the request and puts the refusal in the reply's error field.
 */
#include "internal/module/not_implemented.h"

#include <utility>

#include "internal/shared/errors.h"

namespace belmoric::module {

core::RpcHandlerFunc NotImplementedHandler(logging::Logger logger) {
  // The closure owns the logger, so the handler does not depend on the caller's.
  return [logger = std::move(logger)](const std::string& exchange, const std::string& method,
                                      const std::string& caller, const core::Metadata&,
                                      const std::string&) {
    logger.Debug("method not implemented", "exchange", exchange, "method", method, "caller",
                 caller);
    core::RpcReply reply;
    reply.error = shared::ErrNotImplemented;
    return reply;
  };
}

}  // namespace belmoric::module
