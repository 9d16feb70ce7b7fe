/*
 * Serves get, set and delete requests for configuration keys that arrive as RPC calls.
 * handleRpcRequest checks the exchange, takes the key from the metadata and then picks a handler
 * by method name. The handlers work on the process's configuration through config::Get,
 * config::Set and config::Delete and keep no state of their own. Failures travel back inside the
 * reply, built by Refuse, and successes go through YAMLReply. Set and delete ask
 * config::RefuseTrustAnchorChange about the key before they change anything.
 */
#include <utility>

#include "internal/config/config.h"
#include "internal/config/trust_anchor.h"
#include "internal/configutil/protocol.h"
#include "internal/configutil/yaml_value.h"
#include "internal/modules/config/config_module.h"

namespace belmoric::config_module {

namespace {

core::RpcReply Refuse(base::Error error) {
  core::RpcReply reply;
  reply.error = std::move(error);
  return reply;
}

// "<cause>: <what>", keeping the cause's identity.
base::Error Explain(const base::Error& cause, std::string what) {
  // A parser failure on key 'a.b' in handleSet thus reads as the text of errConfigInvalidInput,
  // then "failed to unmarshal payload for key 'a.b'", then the parser's own text, joined by ": ".
  return base::WrapWithMessage(cause, fmt::format("{}: {}", cause.Message(), what));
}

core::RpcReply YAMLReply(std::string payload) {
  core::RpcReply reply;
  reply.payload = std::move(payload);
  reply.metadata = {
      {std::string(configutil::kContentTypeMetadata), std::string(configutil::kYAMLContentType)}};
  return reply;
}

core::RpcReply handleGet(const logging::Logger& logger, const std::string& requester,
                         const std::string& key) {
  std::optional<config::Value> value = config::Get(key);
  // A missing key is an error of its own, not an empty payload, so the requester can tell it from
  // a stored value.
  if (!value) {
    logger.Debug("config key not found", "requester", requester, "key", key);
    return Refuse(errConfigKeyNotFound);
  }
  auto encoded = configutil::EncodeYAML(*value);
  if (!encoded) {
    logger.Error("failed to encode config value", "requester", requester, "key", key, "error",
                 encoded.error());
    return Refuse(Explain(errConfigInternal, fmt::format("failed to marshal value for key '{}': {}",
                                                         key, encoded.error().Message())));
  }
  logger.Debug("handled get request", "requester", requester, "key", key);
  return YAMLReply(std::move(*encoded));
}

core::RpcReply handleSet(const logging::Logger& logger, const std::string& requester,
                         const std::string& key, const std::string& payload) {
  // Refused before the decoder runs, so a request without content cannot overwrite a value;
  // removing a key takes the delete method.
  if (payload.empty()) {
    logger.Debug("config set request rejected without payload", "requester", requester, "key", key);
    return Refuse(errConfigInvalidInput);
  }
  // Comes before decoding, so a protected key is refused for the key itself even when the payload
  // is malformed. The requester sees it as invalid input, not as an internal failure.
  if (auto anchor = config::RefuseTrustAnchorChange(key); !anchor) {
    logger.Warn("config set request refused for a trust anchor", "requester", requester, "key",
                key);
    return Refuse(Explain(errConfigInvalidInput, anchor.error().Message()));
  }
  auto value = configutil::DecodeYAML(payload);
  if (!value) {
    logger.Error("failed to parse set request payload", "requester", requester, "key", key, "error",
                 value.error());
    return Refuse(Explain(
        errConfigInvalidInput,
        fmt::format("failed to unmarshal payload for key '{}': {}", key, value.error().Message())));
  }
  // The request itself has passed its checks here, so a failure now counts as internal rather than
  // as invalid input.
  if (auto stored = config::Set(key, *value); !stored) {
    logger.Error("failed to set config value", "requester", requester, "key", key, "error",
                 stored.error());
    return Refuse(Explain(errConfigInternal, fmt::format("failed to set value for key '{}': {}",
                                                         key, stored.error().Message())));
  }
  logger.Debug("handled set request", "requester", requester, "key", key);
  // Success carries an empty payload but still the YAML content type; the requester recognises
  // success by the unset error.
  return YAMLReply("");
}

core::RpcReply handleDelete(const logging::Logger& logger, const std::string& requester,
                            const std::string& key) {
  logger.Debug("handling delete request", "requester", requester, "key", key);
  if (auto anchor = config::RefuseTrustAnchorChange(key); !anchor) {
    logger.Warn("config delete request refused for a trust anchor", "requester", requester, "key",
                key);
    return Refuse(Explain(errConfigInvalidInput, anchor.error().Message()));
  }
  // Presence of the key is not checked first, so the answer for an absent key follows what
  // config::Delete returns.
  if (auto removed = config::Delete(key); !removed) {
    logger.Error("failed to delete config key", "requester", requester, "key", key, "error",
                 removed.error());
    return Refuse(Explain(errConfigInternal, fmt::format("failed to delete key '{}': {}", key,
                                                         removed.error().Message())));
  }
  logger.Debug("handled delete request", "requester", requester, "key", key);
  return YAMLReply("");
}

}  // namespace

core::RpcReply handleRpcRequest(const logging::Logger& logger, const std::string& exchange,
                                const std::string& method, const std::string& requester,
                                const core::Metadata& metadata, const std::string& payload) {
  if (exchange != configutil::kConfigExchange) {
    logger.Error("handler received request for unexpected exchange", "exchange", exchange,
                 "requester", requester);
    return Refuse(base::Errorf("handler received request for unexpected exchange: {}", exchange));
  }
  auto key_entry = metadata.find(std::string(configutil::kConfigKeyMetadata));
  // An absent entry and an empty one are treated alike, so the handlers below can rely on a
  // non-empty key. As this precedes the method check, an unknown method without a key is answered
  // with errConfigInvalidInput.
  if (key_entry == metadata.end() || key_entry->second.empty()) {
    logger.Debug("config request rejected without metadata key", "requester", requester, "method",
                 method, "required_key", configutil::kConfigKeyMetadata);
    return Refuse(errConfigInvalidInput);
  }
  const std::string& key = key_entry->second;
  // Names are compared exactly, including case. The payload goes to set alone; get and delete
  // ignore one that was sent.
  if (method == configutil::kMethodGet) return handleGet(logger, requester, key);
  if (method == configutil::kMethodSet) return handleSet(logger, requester, key, payload);
  if (method == configutil::kMethodDelete) return handleDelete(logger, requester, key);
  logger.Debug("unknown config method rejected", "method", method, "requester", requester);
  return Refuse(base::Errorf("unknown method: {}", method));
}

}  // namespace belmoric::config_module
