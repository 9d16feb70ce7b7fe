#include "internal/configutil/client.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <utility>

#include "internal/base/mono_clock.h"
#include "internal/base/one_shot.h"
#include "internal/base/worker_pool.h"
#include "internal/configutil/protocol.h"
#include "internal/configutil/yaml_value.h"
#include "internal/shared/errors.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::configutil {

namespace {

// How long after the request's deadline the caller still waits for the bus's own time-out reply.
constexpr std::chrono::milliseconds kReplyGrace{100};

// The source under which the client sends.
constexpr std::string_view kClientSource = "configutil";

// Requests run here so that a caller whose context ends can return at once; each job ends within
// its request's time-out.
base::WorkerPool& RequestPool() {
  static base::WorkerPool pool("configutil-request", 16);
  return pool;
}

core::RpcReply Failed(base::Error error) {
  core::RpcReply reply;
  reply.error = std::move(error);
  return reply;
}

base::Error InvalidInput(std::string_view what) {
  return base::WrapWithMessage(shared::ErrInvalidInput,
                               fmt::format("{}: {}", shared::ErrInvalidInput.Message(), what));
}

base::Error Internal(std::string_view what) {
  return base::WrapWithMessage(shared::ErrInternal,
                               fmt::format("{}: {}", shared::ErrInternal.Message(), what));
}

// The checked reply payload of a "get" of `key`.
base::Result<std::string> FetchYAML(const base::Context& ctx,
                                    const std::shared_ptr<core::MessageBus>& bus,
                                    std::string_view key, bool has_output) {
  if (key.empty()) return base::Fail(InvalidInput("config key cannot be empty"));
  if (!has_output) return base::Fail(InvalidInput("output variable must be a non-nil pointer"));

  core::Metadata metadata{{std::string(kConfigKeyMetadata), std::string(key)}};
  core::RpcReply reply = doRequest(ctx, bus, std::string(kMethodGet), metadata, "");
  if (!reply.ok()) {
    return base::Fail(base::Wrapf(*reply.error, "config get request failed for key '{}'", key));
  }
  auto content_type = reply.metadata.find(std::string(kContentTypeMetadata));
  std::string received = content_type == reply.metadata.end() ? "" : content_type->second;
  if (received != kYAMLContentType) {
    return base::Fail(Internal(
        fmt::format("unexpected content type in response for key '{}': expected '{}', got '{}'",
                    key, kYAMLContentType, received)));
  }
  return std::move(reply.payload);
}

// Both the decoder's error and ErrInternal stay in the chain.
base::Error UndecodableReply(std::string_view key, const base::Error& cause) {
  return base::WrapBoth(shared::ErrInternal, cause,
                        fmt::format("{}: failed to unmarshal YAML response for key '{}': {}",
                                    shared::ErrInternal.Message(), key, cause.Message()));
}

base::Error NotStarted() {
  return Internal("configuration request found no free worker before its deadline");
}

// Decodes the reply into `out` with one of the typed readers of YamlDecoder.
template <class T, class Read>
base::Result<> GetTyped(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                        std::string_view key, T* out, Read read) {
  auto text = FetchYAML(ctx, bus, key, out != nullptr);
  if (!text) return base::Fail(text.error());
  auto node = shared::YamlDecoder::Load(*text);
  if (!node) return base::Fail(UndecodableReply(key, node.error()));
  shared::YamlDecoder decoder;
  T value{};
  if (auto decoded = read(decoder, *node, value); !decoded) {
    return base::Fail(UndecodableReply(key, decoded.error()));
  }
  *out = std::move(value);
  return {};
}

}  // namespace

base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, std::string* out) {
  return GetTyped(ctx, bus, key, out,
                  [](shared::YamlDecoder& decoder, const YAML::Node& node, std::string& value) {
                    return decoder.String(node, value);
                  });
}

base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, std::int64_t* out) {
  return GetTyped(ctx, bus, key, out,
                  [](shared::YamlDecoder& decoder, const YAML::Node& node, std::int64_t& value) {
                    return decoder.Int(node, value);
                  });
}

base::Result<> Get(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                   std::string_view key, nlohmann::json* out) {
  auto text = FetchYAML(ctx, bus, key, out != nullptr);
  if (!text) return base::Fail(text.error());
  auto value = DecodeYAML(*text);
  if (!value) return base::Fail(UndecodableReply(key, value.error()));
  *out = std::move(*value);
  return {};
}

core::RpcReply doRequest(const base::Context& ctx, const std::shared_ptr<core::MessageBus>& bus,
                         const std::string& method, const core::Metadata& metadata,
                         const std::string& payload) {
  if (auto ended = ctx.Err()) return Failed(*ended);
  // One deadline bounds the whole call, the wait for a free worker included.
  auto deadline = base::Monotonic().After(kRequestTimeout);
  if (auto ctx_deadline = ctx.Deadline()) {
    if (*ctx_deadline <= base::Monotonic().Now()) return Failed(base::ErrDeadlineExceeded);
    deadline = std::min(deadline, *ctx_deadline);
  }
  auto result = std::make_shared<base::OneShot<core::RpcReply>>();
  bool submitted = RequestPool().Submit(
      [held = bus, method, metadata, payload, deadline, result]() mutable {
        // The caller may close the bus as soon as it has its reply: the worker lets go of it
        // first, or a bus closed late would keep its exchanges past its owner's end.
        const auto timeout = deadline - base::Monotonic().Now();
        if (timeout <= std::chrono::nanoseconds::zero()) {
          held.reset();
          result->TryPut(Failed(NotStarted()));
          return;
        }
        core::RpcReply reply =
            held->Request(std::string(kConfigExchange), method, std::string(kClientSource),
                          metadata, payload, timeout);
        held.reset();
        result->TryPut(std::move(reply));
      },
      &ctx.Done(), deadline);
  if (!submitted) {
    if (auto ended = ctx.Err()) return Failed(*ended);
    return Failed(NotStarted());
  }
  // The bus answers by the deadline; the grace lets its own time-out reply arrive first and
  // only keeps a faulty bus from holding the caller longer.
  std::optional<core::RpcReply> reply = result->WaitUntil(deadline + kReplyGrace, ctx.Done());
  if (reply) return std::move(*reply);
  if (auto ended = ctx.Err()) return Failed(*ended);
  return Failed(Internal("configuration request got no reply"));
}

}  // namespace belmoric::configutil
