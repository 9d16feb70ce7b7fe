/*
 * Builds, encodes and decodes the protobuf envelope of a bus message, and lays out the frame of a
 * publication. Each encoder goes through AppendEncoding, which checks strings and size before it
 * writes after whatever the buffer already holds. Two of them first stamp a new envelope in
 * BuildEnvelope, while marshalEnvelope takes the caller's envelope as it is. Failures come back as
 * results, and no state is kept between calls.
 */
#include "internal/bus/v1/envelope.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <chrono>
#include <climits>

#include "internal/base/utf8.h"

namespace belmoric::bus::v1 {
namespace {

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    base::DecodedRune decoded = base::DecodeRune(text);
    // U+FFFD may occur in valid text, where it takes three bytes; only a width of 1 marks a byte
    // that could not be decoded.
    if (decoded.rune == base::kRuneError && decoded.width == 1) return false;
    text.remove_prefix(decoded.width);
  }
  return true;
}

// String fields must hold UTF-8: a receiver refuses an envelope whose strings do not.
base::Result<> CheckStrings(const Envelope& envelope) {
  // The source and the metadata are checked, but not the payload, whose bytes pass as they are.
  if (!IsValidUtf8(envelope.source())) {
    return base::Fail(base::Error("field bus.v1.BusMessageEnvelope.source contains invalid UTF-8"));
  }
  for (const auto& [key, value] : envelope.metadata()) {
    if (!IsValidUtf8(key) || !IsValidUtf8(value)) {
      return base::Fail(
          base::Error("field bus.v1.BusMessageEnvelope.metadata contains invalid UTF-8"));
    }
  }
  return {};
}

// Appends the encoding to `out`, so that a frame's topic and envelope share one buffer.
base::Result<> AppendEncoding(const Envelope& envelope, std::string& out) {
  if (auto checked = CheckStrings(envelope); !checked) return checked;
  // This call also caches the sizes that SerializeWithCachedSizes relies on, so the envelope must
  // not change between the two.
  std::size_t size = envelope.ByteSizeLong();
  // The array stream takes its size as an int, so the cast below is valid only under this limit.
  if (size > INT_MAX) return base::Fail(base::Error("message too large to encode"));
  std::size_t offset = out.size();
  bool encoded = false;
  // The first offset bytes survive the resize: with "shutdown" and its newline already there,
  // offset is 9 and a 40-byte envelope ends at 49. The callback must return the length, so success
  // is reported through encoded.
  out.resize_and_overwrite(offset + size, [&](char* buffer, std::size_t) {
    google::protobuf::io::ArrayOutputStream array(buffer + offset, static_cast<int>(size));
    google::protobuf::io::CodedOutputStream coded(&array);
    // Fixes the order of map entries, which could otherwise differ between encodings of equal
    // envelopes.
    coded.SetSerializationDeterministic(true);
    envelope.SerializeWithCachedSizes(&coded);
    encoded = !coded.HadError();
    return offset + size;
  });
  if (!encoded) return base::Fail(base::Error("envelope encoding failed"));
  return {};
}

Envelope BuildEnvelope(std::string_view source, const core::Metadata& metadata,
                       const std::string& payload) {
  Envelope envelope;
  envelope.set_source(std::string(source));
  envelope.set_timestamp(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()));
  envelope.mutable_metadata()->insert(metadata.begin(), metadata.end());
  envelope.set_payload(payload);
  return envelope;
}

base::Error MarshalFailure(const base::Error& cause) {
  return base::Wrap(cause, "failed to marshal bus message envelope");
}

}  // namespace

base::Result<MarshaledEnvelope> createAndMarshalEnvelope(std::string_view source,
                                                         const core::Metadata& metadata,
                                                         const std::string& payload) {
  MarshaledEnvelope marshaled{BuildEnvelope(source, metadata, payload), {}};
  if (auto encoded = AppendEncoding(marshaled.envelope, marshaled.bytes); !encoded) {
    return base::Fail(MarshalFailure(encoded.error()));
  }
  return marshaled;
}

base::Result<std::string> formatPublishMessage(std::string_view topic, std::string_view source,
                                               const core::Metadata& metadata,
                                               const std::string& payload) {
  Envelope envelope = BuildEnvelope(source, metadata, payload);
  std::string frame;
  // Room for topic, separator and envelope at once, so that appending the encoding need not
  // reallocate.
  frame.reserve(topic.size() + 1 + envelope.ByteSizeLong());
  frame.append(topic).push_back(kFrameSeparator);
  if (auto encoded = AppendEncoding(envelope, frame); !encoded) {
    return base::Fail(MarshalFailure(encoded.error()));
  }
  return frame;
}

base::Result<std::string> marshalEnvelope(const Envelope& envelope) {
  std::string bytes;
  // The error is passed on without the "failed to marshal" prefix that the two functions above
  // add.
  if (auto encoded = AppendEncoding(envelope, bytes); !encoded) return base::Fail(encoded.error());
  return bytes;
}

base::Result<Envelope> DecodeEnvelope(std::string_view bytes) {
  Envelope envelope;
  // The parser takes an int length, so larger input is refused before the cast could change its
  // size.
  if (bytes.size() > INT_MAX ||
      !envelope.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Fail(base::Error("cannot parse invalid wire-format data"));
  }
  return envelope;
}

base::Result<Envelope> unmarshalEnvelope(std::string_view bytes) {
  auto envelope = DecodeEnvelope(bytes);
  if (!envelope)
    return base::Fail(base::Wrap(envelope.error(), "failed to unmarshal message envelope"));
  return envelope;
}

core::Metadata MetadataOf(const Envelope& envelope) {
  return core::Metadata(envelope.metadata().begin(), envelope.metadata().end());
}

}  // namespace belmoric::bus::v1
