#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/core/message_bus.h"
#include "internal/core/rpc_handler.h"

namespace belmoric::configutil {

// The longest a configuration request may take; a context deadline that comes sooner shortens it.
inline constexpr std::chrono::seconds kRequestTimeout{5};

// Reads one key through the configuration service into `out`, which must not be null. Text takes
// any scalar as written (null gives ""); an integer must be written as one; a dynamic value takes
// any shape. A key the store does not hold arrives as a failed request.
base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, std::string* out);
base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, std::int64_t* out);
base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, nlohmann::json* out);

// One request on the configuration service, bounded by kRequestTimeout and the context's deadline
// from the moment of the call: the wait for a free request worker counts against the same bound.
// A context that ends first returns its error at once; the request then finishes on a worker of
// its own and its reply is dropped.
core::RpcReply doRequest(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                         const std::string& method, const core::Metadata& metadata,
                         const std::string& payload);

}  // namespace belmoric::configutil
