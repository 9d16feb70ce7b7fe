/*
 * Answers the plugins' unary calls that create, join and delete streams by passing each on to the
 * streams controller over the bus. All three take the same path: the caller is admitted, the
 * request is checked and sent as metadata, and the outcome is examined for a refusal, then a
 * failure, then a stray payload, and last for the values the answer needs. An early return at any
 * step leaves the response unset. The plugin gets a gRPC status, while the log gets the details
 * under the admitted name.
 */
#include <fmt/format.h>

#include <chrono>

#include "internal/plugin_host/message_limits.h"
#include "internal/plugin_host/metadata.h"
#include "internal/plugin_host/plugin_stream_bridges.h"
#include "internal/plugin_host/status_error.h"
#include "internal/plugin_host/stream_control.h"

namespace belmoric::plugin_host {
namespace {

namespace pb = ::plugin::v1;

// Given to each controller request separately.
constexpr std::chrono::seconds kStreamCallTimeout{5};
// Shared by the create and delete warnings; connect logs a stray payload at debug level without
// them.
constexpr std::string_view kPayloadReason =
    "streams controller returned a payload for a metadata-only operation";
constexpr std::string_view kPayloadAction =
    "payload was ignored; inspect streams controller protocol compatibility";

grpc::Status StatusOf(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, std::move(message));
}

// The answer to a refused connect: the first row whose text occurs in the refusal.
grpc::Status ConnectRefusal(const std::string& stream_id, const std::string& refusal) {
  // The match is case-sensitive and the order decides: a refusal holding both "not found" and
  // "terminal state" becomes NOT_FOUND. This is the one answer that leaves out the controller's
  // own text.
  if (refusal.find("not found") != std::string::npos) {
    return StatusOf(grpc::StatusCode::NOT_FOUND, fmt::format("stream {} not found", stream_id));
  }
  if (refusal.find("already provided") != std::string::npos) {
    return StatusOf(grpc::StatusCode::FAILED_PRECONDITION,
                    "stream role already filled: " + refusal);
  }
  if (refusal.find("terminal state") != std::string::npos) {
    return StatusOf(grpc::StatusCode::FAILED_PRECONDITION,
                    "stream is in a terminal state: " + refusal);
  }
  // A refusal with none of the known texts, so a change of wording in the controller ends up here
  // as INTERNAL.
  return StatusOf(grpc::StatusCode::INTERNAL, "connect participant failed: " + refusal);
}

// The whole request of connect and delete: the stream's id is the only entry they send.
core::Metadata StreamIDMetadata(const std::string& stream_id) {
  return {{"stream_id", stream_id}};
}

}  // namespace

grpc::Status PluginStreamBridges::CreateStream(const CallCredentials& caller,
                                               const pb::CreateStreamRequest& request,
                                               pb::CreateStreamResponse& response) {
  // Admission comes before anything else is looked at; when it fails, its status goes back
  // unchanged and nothing is sent on the bus.
  auto name = registration_.Admit(caller, request, log_.StreamCallRejection("create stream"));
  if (!name) return name.error();
  logger_.Debug("received createstream request", "plugin_name", *name);
  // The plugin's own metadata is not forwarded as it came: what is logged and sent below is the
  // result of sanitizeMetadata, which is also given the plugin's id and admitted name.
  const core::Metadata metadata = sanitizeMetadata(env_.plugin_id, *name, &request.metadata());
  logger_.Debug("sending request to streams_controller", "plugin_name", *name, "exchange",
                kStreamControlExchange, "method", kStreamMethodCreate, "metadata",
                nlohmann::json(metadata));
  auto outcome = RequestStreamControl(*env_.bus, kStreamMethodCreate, env_.plugin_id, metadata,
                                      kStreamCallTimeout);
  // Tested before the failure, so that if both are set the controller's own words reach the
  // plugin.
  if (outcome.refusal) {
    logger_.Error("streams_controller 'create' returned error in metadata", "plugin_name", *name,
                  "controller_error", *outcome.refusal);
    return StatusOf(grpc::StatusCode::INTERNAL, "stream creation failed: " + *outcome.refusal);
  }
  if (outcome.failure) {
    logger_.Error("failed to call streams_controller 'create'", "plugin_name", *name, "error",
                  *outcome.failure);
    return StatusOf(grpc::StatusCode::INTERNAL,
                    "failed to initiate stream creation: " + outcome.failure->Message());
  }
  // A payload does not fail the call, since the answer is read from the metadata alone; only its
  // size is logged.
  if (!outcome.reply.payload.empty()) {
    logger_.Warn("unexpected create stream payload ignored", "reason", kPayloadReason, "action",
                 kPayloadAction, "plugin_name", *name, "payload_size",
                 outcome.reply.payload.size());
  }
  // Without an id the plugin could not name the stream in later calls, so an empty value is an
  // error although the controller accepted the request.
  std::string stream_id = outcome.Value("stream_id");
  if (stream_id.empty()) {
    logger_.Error("streams_controller 'create' response metadata missing 'stream_id'",
                  "plugin_name", *name);
    return StatusOf(grpc::StatusCode::INTERNAL, "stream creation response missing stream_id");
  }
  logger_.Debug("successfully created stream via controller", "plugin_name", *name, "stream_id",
                stream_id);
  // Moved only after the log line above has used it.
  response.set_stream_id(std::move(stream_id));
  return grpc::Status::OK;
}

grpc::Status PluginStreamBridges::ConnectParticipant(const CallCredentials& caller,
                                                     const pb::ConnectParticipantRequest& request,
                                                     pb::ConnectParticipantResponse& response) {
  auto name = registration_.Admit(caller, request, log_.StreamCallRejection("connect participant"));
  if (!name) return name.error();
  const std::string& stream_id = request.stream_id();
  // Checked after admission, so a caller that is not admitted gets that error even when its id is
  // empty too. An empty id never reaches the controller.
  if (stream_id.empty()) {
    logger_.Debug("connect participant request rejected with empty stream id", "plugin_name",
                  *name);
    return StatusOf(grpc::StatusCode::INVALID_ARGUMENT, "stream_id cannot be empty");
  }
  logger_.Debug("received connectparticipant request", "plugin_name", *name, "stream_id",
                stream_id);
  const core::Metadata metadata = StreamIDMetadata(stream_id);
  logger_.Debug("sending request to streams_controller", "plugin_name", *name, "exchange",
                kStreamControlExchange, "method", kStreamMethodConnectParticipant, "metadata",
                nlohmann::json(metadata));
  auto outcome = RequestStreamControl(*env_.bus, kStreamMethodConnectParticipant, env_.plugin_id,
                                      metadata, kStreamCallTimeout);
  if (outcome.refusal) {
    logger_.Error("streams_controller 'connect_participant' returned error in metadata",
                  "plugin_name", *name, "stream_id", stream_id, "controller_error",
                  *outcome.refusal);
    // Connect alone sorts refusals by their text, which lets the plugin tell a missing stream or a
    // filled role from an internal error.
    return ConnectRefusal(stream_id, *outcome.refusal);
  }
  // Whatever made the request fail, the plugin sees INTERNAL with the failure's message appended.
  if (outcome.failure) {
    logger_.Error("failed to call streams_controller 'connect_participant'", "plugin_name", *name,
                  "stream_id", stream_id, "error", *outcome.failure);
    return StatusOf(grpc::StatusCode::INTERNAL,
                    "failed to connect participant: " + outcome.failure->Message());
  }
  if (!outcome.reply.payload.empty()) {
    logger_.Debug("received unexpected payload from streams_controller 'connect_participant'",
                  "plugin_name", *name, "payload_size", outcome.reply.payload.size());
  }
  std::string role = outcome.Value("role");
  std::string address = outcome.Value("address");
  // Both values are required: a reply with a role but no address is refused as a whole, and
  // neither field of the response is set.
  if (role.empty() || address.empty()) {
    logger_.Error("streams_controller 'connect_participant' response missing 'role' or 'address'",
                  "plugin_name", *name, "stream_id", stream_id);
    return StatusOf(grpc::StatusCode::INTERNAL,
                    "connect participant response missing role or address");
  }
  logger_.Debug("successfully connected participant via controller", "plugin_name", *name,
                "stream_id", stream_id, "role", role, "address", address);
  response.set_role(std::move(role));
  response.set_address(std::move(address));
  return grpc::Status::OK;
}

// There is no response to fill, so the status is the whole answer.
grpc::Status PluginStreamBridges::DeleteStream(const CallCredentials& caller,
                                               const pb::DeleteStreamRequest& request) {
  auto name = registration_.Admit(caller, request, log_.StreamCallRejection("delete stream"));
  if (!name) return name.error();
  const std::string& stream_id = request.stream_id();
  if (stream_id.empty()) {
    logger_.Debug("delete stream request rejected with empty stream id", "plugin_name", *name);
    return StatusOf(grpc::StatusCode::INVALID_ARGUMENT, "stream_id cannot be empty");
  }
  const core::Metadata metadata = StreamIDMetadata(stream_id);
  logger_.Debug("sending request to streams_controller", "plugin_name", *name, "exchange",
                kStreamControlExchange, "method", kStreamMethodDelete, "metadata",
                nlohmann::json(metadata));
  auto outcome = RequestStreamControl(*env_.bus, kStreamMethodDelete, env_.plugin_id, metadata,
                                      kStreamCallTimeout);
  // Unlike in connect, the text is not examined: a refusal saying "not found" gives NOT_FOUND
  // there and INTERNAL here.
  if (outcome.refusal) {
    logger_.Error("streams_controller 'delete' returned error in metadata", "plugin_name", *name,
                  "stream_id", stream_id, "controller_error", *outcome.refusal);
    return StatusOf(grpc::StatusCode::INTERNAL, "stream deletion failed: " + *outcome.refusal);
  }
  if (outcome.failure) {
    logger_.Error("failed to call streams_controller 'delete'", "plugin_name", *name, "stream_id",
                  stream_id, "error", *outcome.failure);
    return StatusOf(grpc::StatusCode::INTERNAL,
                    "failed to delete stream: " + outcome.failure->Message());
  }
  if (!outcome.reply.payload.empty()) {
    logger_.Warn("unexpected delete stream payload ignored", "reason", kPayloadReason, "action",
                 kPayloadAction, "plugin_name", *name, "payload_size",
                 outcome.reply.payload.size());
  }
  // An unexpected or empty status is only logged, and the plugin still gets OK, because neither a
  // refusal nor a failure was reported.
  if (const std::string status = outcome.Value("status"); status != "deleted") {
    logger_.Warn("delete stream response status invalid", "reason",
                 "streams controller response omitted the expected deleted status", "action",
                 "delete remains idempotent; inspect streams controller response metadata",
                 "plugin_name", *name, "stream_id", stream_id, "status", status);
  }
  // The wording covers both cases because the reply is not examined for whether the stream
  // existed.
  logger_.Debug("successfully deleted stream via controller (or stream did not exist)",
                "plugin_name", *name, "stream_id", stream_id);
  return grpc::Status::OK;
}

}  // namespace belmoric::plugin_host
