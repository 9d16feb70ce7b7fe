/*
 * Writes and reads the protobuf wire form of a bus envelope: fields are encoded by hand straight
 * into a string, and decoding goes through the generated message class. The encoders meet in
 * AppendHead, which validates, measures, reserves and then writes everything up to the payload's
 * bytes. The payload is then either appended to the same buffer or kept apart as the tail of a
 * socket message. DecodeMessage recognises that second layout and leaves the payload where it is,
 * while other messages are parsed whole. Encoding errors start out bare, and the public functions
 * that stamp the time wrap them once with MarshalFailure.
 */
#include "internal/bus/v1/envelope/envelope.h"

#include <chrono>
#include <climits>

#include "internal/base/utf8.h"
#include "internal/bus/socket/frame_buffers.h"

namespace belmoric::bus::v1 {
namespace {

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune decoded = base::DecodeRune(text);
    // The width tells a decoding failure from a correctly encoded kRuneError character, which
    // takes more than one byte and is accepted.
    if (decoded.rune == base::kRuneError && decoded.width == 1) return false;
    text.remove_prefix(decoded.width);
  }
  return true;
}

// String fields must hold UTF-8: a receiver refuses an envelope whose strings do not.
base::Result<> CheckStrings(std::string_view source, const core::Metadata& metadata) {
  if (!IsValidUtf8(source)) {
    return base::Fail(base::Error("field bus.v1.BusMessageEnvelope.source contains invalid UTF-8"));
  }
  for (const auto& [key, value] : metadata) {
    if (!IsValidUtf8(key) || !IsValidUtf8(value)) {
      return base::Fail(
          base::Error("field bus.v1.BusMessageEnvelope.metadata contains invalid UTF-8"));
    }
  }
  return {};
}

// Wire tags: field number and wire type.
constexpr char kSourceTag = 0x0a;     // 1, length-delimited
constexpr char kTimestampTag = 0x10;  // 2, varint
constexpr char kMetadataTag = 0x1a;   // 3, length-delimited
constexpr char kPayloadTag = 0x22;    // 4, length-delimited
// Each map entry is a nested message with the key as field 1 and the value as field 2. A tag is
// the field number shifted left by three plus the wire type, so the value's is 2 << 3 | 2 = 0x12.
constexpr char kEntryKeyTag = 0x0a;
constexpr char kEntryValueTag = 0x12;

// Must agree with AppendVarint byte for byte, since nested lengths are written from this count
// before the bytes they describe. Seven bits fit in a byte: 127 takes one, 128 takes two, and zero
// still takes one.
std::size_t VarintSize(std::uint64_t value) {
  std::size_t size = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++size;
  }
  return size;
}

// Lowest seven bits go first, with the high bit set on each byte but the last: 300 becomes 0xac
// 0x02.
void AppendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The leading 1 is the tag, which fits one byte because the field numbers here are below 16. A
// length of 200 gives 1 + 2 + 200 = 203.
std::size_t DelimitedSize(std::size_t length) {
  return 1 + VarintSize(length) + length;
}

void AppendDelimited(std::string& out, char tag, std::string_view bytes) {
  out.push_back(tag);
  AppendVarint(out, bytes.size());
  out.append(bytes);
}

std::size_t EntrySize(const std::string& key, const std::string& value) {
  return DelimitedSize(key.size()) + DelimitedSize(value.size());
}

// Appends the encoding up to the payload's bytes (its tag and length included) to `out`, with room
// for the payload itself when `room_for_payload`.
base::Result<> AppendHead(std::string& out, std::string_view source, std::uint64_t timestamp_ms,
                          const core::Metadata& metadata, std::size_t payload_size,
                          bool room_for_payload) {
  // The strings and the total size are both checked before anything is appended, so a failure
  // leaves `out` as it was. The payload is not part of the string check because it is raw bytes.
  if (auto checked = CheckStrings(source, metadata); !checked) return checked;
  std::size_t size = 0;
  if (!source.empty()) size += DelimitedSize(source.size());
  // 1700000000000 needs a six-byte varint, so this field adds seven bytes.
  if (timestamp_ms != 0) size += 1 + VarintSize(timestamp_ms);
  for (const auto& [key, value] : metadata)
    size += DelimitedSize(EntrySize(key, value));
  // The payload counts towards the limit even when it will travel apart, because the receiver may
  // still read the message whole.
  if (payload_size != 0) size += DelimitedSize(payload_size);
  // Decoders refuse messages of 2 GiB and more.
  if (size > INT_MAX) return base::Fail(base::Error("message too large to encode"));

  // `out` may already hold a topic, so its present size is added to the new bytes.
  socket::ReserveFrame(out, out.size() + size - (room_for_payload ? 0 : payload_size));
  if (!source.empty()) AppendDelimited(out, kSourceTag, source);
  if (timestamp_ms != 0) {
    out.push_back(kTimestampTag);
    AppendVarint(out, timestamp_ms);
  }
  for (const auto& [key, value] : metadata) {
    // The entry's own length comes before its key and value. "a" with "1" is written as 1a 06 0a
    // 01 61 12 01 31. Empty strings are written too, so an entry with both empty is 1a 04 0a 00 12
    // 00.
    out.push_back(kMetadataTag);
    AppendVarint(out, EntrySize(key, value));
    AppendDelimited(out, kEntryKeyTag, key);
    AppendDelimited(out, kEntryValueTag, value);
  }
  // Ends the head with the tag and length; the caller must supply exactly `payload_size` bytes
  // next, or the encoding is malformed.
  if (payload_size != 0) {
    out.push_back(kPayloadTag);
    AppendVarint(out, payload_size);
  }
  return {};
}

// Appends the encoding to `out`, so that a frame's topic and envelope share one buffer.
base::Result<> AppendEncoding(std::string& out, std::string_view source, std::uint64_t timestamp_ms,
                              const core::Metadata& metadata, std::string_view payload) {
  if (auto head = AppendHead(out, source, timestamp_ms, metadata, payload.size(), true); !head) {
    return head;
  }
  out.append(payload);
  return {};
}

std::uint64_t NowMillis() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

base::Error MarshalFailure(const base::Error& cause) {
  return base::Wrap(cause, "failed to marshal bus message envelope");
}

}  // namespace

base::Result<std::string> EncodeEnvelope(std::string_view source, std::uint64_t timestamp_ms,
                                         const core::Metadata& metadata, std::string_view payload) {
  std::string bytes;
  if (auto encoded = AppendEncoding(bytes, source, timestamp_ms, metadata, payload); !encoded) {
    return base::Fail(encoded.error());
  }
  return bytes;
}

base::Result<std::string> MarshalNewEnvelope(std::string_view source,
                                             const core::Metadata& metadata,
                                             std::string_view payload) {
  auto bytes = EncodeEnvelope(source, NowMillis(), metadata, payload);
  if (!bytes) return base::Fail(MarshalFailure(bytes.error()));
  return bytes;
}

base::Result<socket::Message> MarshalEnvelopeMessage(std::string_view source,
                                                     const core::Metadata& metadata,
                                                     std::string payload) {
  std::string head;
  // Passes false so that no room is reserved for payload bytes that will not enter `head`. The
  // size is taken here, before the payload is moved away below.
  if (auto encoded = AppendHead(head, source, NowMillis(), metadata, payload.size(), false);
      !encoded) {
    return base::Fail(MarshalFailure(encoded.error()));
  }
  // With an empty payload no tag was written, so the head alone is the complete encoding and the
  // message gets no tail.
  if (payload.empty()) return socket::Message(std::move(head));
  return socket::Message(std::move(head), std::move(payload));
}

base::Result<MarshaledEnvelope> createAndMarshalEnvelope(std::string_view source,
                                                         const core::Metadata& metadata,
                                                         const std::string& payload) {
  MarshaledEnvelope marshaled;
  marshaled.envelope.set_source(std::string(source));
  marshaled.envelope.set_timestamp(NowMillis());
  marshaled.envelope.mutable_metadata()->insert(metadata.begin(), metadata.end());
  marshaled.envelope.set_payload(payload);
  // Reuses the timestamp already stored rather than reading the clock again, so that the object
  // and its bytes agree.
  auto bytes = EncodeEnvelope(source, marshaled.envelope.timestamp(), metadata, payload);
  if (!bytes) return base::Fail(MarshalFailure(bytes.error()));
  marshaled.bytes = std::move(*bytes);
  return marshaled;
}

// The topic must not contain a newline, because ParseFrame ends the topic at the first one.
// Newlines in the envelope do no harm for the same reason.
base::Result<std::string> formatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               std::string_view payload) {
  std::string frame;
  frame.reserve(topic.size() + 1);
  frame.append(topic).push_back(kFrameSeparator);
  if (auto encoded = AppendEncoding(frame, source, NowMillis(), metadata, payload); !encoded) {
    return base::Fail(MarshalFailure(encoded.error()));
  }
  return frame;
}

base::Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  Envelope envelope;
  if (auto decoded = DecodeEnvelopeInto(bytes, envelope); !decoded) {
    return base::Fail(decoded.error());
  }
  return envelope;
}

base::Result<> DecodeEnvelopeInto(std::string_view bytes, Envelope& envelope) {
  // The size test has to come first: ParseFromArray takes an int, and a larger size would not
  // survive the cast. Parsing clears the envelope beforehand, so fields from an earlier use do not
  // linger.
  if (bytes.size() > INT_MAX ||
      !envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Fail(base::Error("cannot parse invalid wire-format data"));
  }
  return {};
}

base::Result<Envelope> unmarshalEnvelope(std::string_view bytes) {
  auto envelope = DecodeEnvelope(bytes);
  if (!envelope)
    return base::Fail(base::Wrap(envelope.error(), "failed to unmarshal message envelope"));
  return envelope;
}

base::Result<DecodedEnvelope> DecodeMessage(socket::Message message) {
  const std::string_view head = message.head();
  // The head of a message built by MarshalEnvelopeMessage ends with the payload's tag and length;
  // anything else is decoded whole.
  std::string prefix(1, kPayloadTag);
  // Rebuilds the bytes that must precede a tail of this size if it is the payload: 22 07 for seven
  // bytes.
  AppendVarint(prefix, message.tail().size());
  if (!message.has_tail() || message.tail().empty() || !head.ends_with(prefix)) {
    // view() gives head and tail as one run of bytes. The payload then ends up in the envelope,
    // and the empty message makes payload() look there.
    auto envelope = DecodeEnvelope(message.view());
    if (!envelope) return base::Fail(envelope.error());
    return DecodedEnvelope(std::move(*envelope), socket::Message());
  }
  // Dropping the payload's tag and length leaves a valid encoding of the other fields. This must
  // happen before `message` is moved, since `head` points into it.
  auto fields = DecodeEnvelope(head.substr(0, head.size() - prefix.size()));
  if (!fields) return base::Fail(fields.error());
  return DecodedEnvelope(std::move(*fields), std::move(message));
}

const std::string& DecodedEnvelope::payload() const {
  return message_.has_tail() ? message_.tail() : envelope_.payload();
}

// Callable only on an rvalue, because it gives the payload away and leaves the object without it.
std::string DecodedEnvelope::TakePayload() && {
  if (message_.has_tail()) return std::move(message_).ReleaseTail();
  return std::move(*envelope_.mutable_payload());
}

core::Metadata MetadataOf(const Envelope& envelope) {
  return core::Metadata(envelope.metadata().begin(), envelope.metadata().end());
}

}  // namespace belmoric::bus::v1
