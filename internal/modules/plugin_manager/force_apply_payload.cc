/*
 * Turns a raw bus frame into an envelope, and an envelope's payload into a checked command, in two
 * separate calls that share no state. The frame decoder looks only at the topic and the envelope
 * and leaves the payload unread. The payload decoder goes from cheap to specific: size, JSON
 * syntax, trailing bytes, object shape, field types, then field values, so the earliest failing
 * stage supplies the detail. Each rejection goes through Invalid, which lets a caller match one
 * error kind whatever the detail says.
 */
#include <string>

#include "internal/base/go_quote.h"
#include "internal/base/go_strings.h"
#include "internal/base/gojson_members.h"
#include "internal/base/uuid.h"
#include "internal/bus/v1/envelope/frame.h"
#include "internal/modules/plugin_manager/force_apply.h"

namespace belmoric::plugin_manager {
namespace {

base::Error Invalid(std::string_view detail) {
  // The new message replaces the text while the wrapped error keeps its identity, so base::Is
  // still finds forceApplyInvalidPayload.
  return base::WrapWithMessage(forceApplyInvalidPayload,
                               fmt::format("{}: {}", forceApplyInvalidPayload.Message(), detail));
}

bool JsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

using base::gojson::Document;
using base::gojson::MemberReader;

// The command's fields, strictly: no member but these three.
void ReadFields(const Document& object, MemberReader& reader, forceApplyCommand& command) {
  for (const auto& [key, value] : object.items()) {
    if (key == "schema_version") {
      reader.Int(value, key, command.SchemaVersion);
    } else if (key == "plugin_name") {
      reader.String(value, key, command.PluginName);
    } else if (key == "deferral_id") {
      reader.String(value, key, command.DeferralID);
    } else {
      reader.Report(base::Errorf("json: unknown field {}", base::GoQuote(key)));
    }
  }
}

// The decoder's texts, except that a mismatch names the field without its struct.
base::Error Undecodable(const base::Error& error) {
  if (const auto* mismatch = base::As<base::gojson::UnmarshalTypeError>(error)) {
    return Invalid(fmt::format("json: cannot unmarshal {} into field {} of type {}",
                               mismatch->value, mismatch->field, mismatch->type));
  }
  return Invalid(error.Message());
}

}  // namespace

base::Result<forceApplyCommand> decodeForceApplyPayload(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxForceApplyPayload) {
    return base::Fail(Invalid("payload size is outside bounds"));
  }
  // Number literals keep their spelling, so 1.0 or 1e0 is refused for the integer field and quoted
  // as it was sent.
  auto first = base::gojson::DecodeFirstNumberLiterals(payload);
  if (!first) return base::Fail(Invalid(first.error().Message()));
  // Decoding stops after the first value, so in "{...} {}" the second "{" is found here.
  for (char c : payload.substr(first->end)) {
    if (!JsonSpace(c)) return base::Fail(Invalid("payload has trailing content"));
  }
  const Document& parsed = first->value;
  if (!parsed.is_object()) {
    return base::Fail(Invalid(fmt::format("json: cannot unmarshal {} into a force-apply command",
                                          base::gojson::KindName(parsed))));
  }
  forceApplyCommand command;
  MemberReader reader("forceApplyCommand");
  ReadFields(parsed, reader, command);
  if (auto read = reader.Finish(); !read) return base::Fail(Undecodable(read.error()));
  const std::string& name = command.PluginName;
  // A missing key leaves the field's default, so an absent schema_version arrives here as 0 and is
  // refused. The name is refused rather than trimmed: "web " has 4 bytes and 3 after trimming.
  if (command.SchemaVersion != 1 || name.empty() || base::TrimSpace(name).size() != name.size() ||
      name.size() > kMaxForceApplyPluginName) {
    return base::Fail(Invalid("unsupported schema or plugin name"));
  }
  if (auto uuid = base::CheckUUID(command.DeferralID); !uuid) {
    return base::Fail(Invalid("deferral ID: " + uuid.error().Message()));
  }
  return command;
}

base::Result<bus::v1::Envelope> decodeForceApplyFrame(std::string_view frame) {
  const size_t newline = frame.find(bus::v1::kFrameSeparator);
  // The missing separator must be tested by itself: substr(0, npos) of a bare "force-apply" is the
  // whole frame and would equal the topic.
  if (newline == std::string_view::npos || frame.substr(0, newline) != kForceApplyTopic) {
    return base::Fail(Invalid("unexpected bus frame or topic"));
  }
  auto envelope = bus::v1::DecodeEnvelope(frame.substr(newline + 1));
  if (!envelope) return base::Fail(Invalid("decode bus envelope: " + envelope.error().Message()));
  return std::move(*envelope);
}

}  // namespace belmoric::plugin_manager
