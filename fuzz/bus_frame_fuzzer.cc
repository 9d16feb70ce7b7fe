#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "internal/bus/v1/envelope/envelope.h"

using namespace belmoric::bus::v1;

namespace {

// The reference encoding of the protobuf library, map entries in key order. Fields this version
// does not know are not sent on.
std::string DeterministicBytes(Envelope envelope) {
  envelope.DiscardUnknownFields();
  std::string out;
  {
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    FUZZ_CHECK(envelope.SerializeToCodedStream(&coded), "reference encoding failed");
  }
  return out;
}

}  // namespace

// A publication frame as subscribers take it apart: the topic up to the first newline, then the
// encoded envelope.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  const size_t separator = frame.find(kFrameSeparator);
  if (separator == std::string_view::npos) return 0;
  auto envelope = DecodeEnvelope(frame.substr(separator + 1));
  if (!envelope) {
    FUZZ_CHECK(!unmarshalEnvelope(frame.substr(separator + 1)), "decoders disagree");
    return 0;
  }

  // Whatever was decoded can be sent on again, in the library's own encoding.
  auto encoded = EncodeEnvelope(envelope->source(), envelope->timestamp(), MetadataOf(*envelope),
                                envelope->payload());
  FUZZ_CHECK(encoded.has_value(), "a decoded envelope cannot be encoded");
  FUZZ_CHECK(*encoded == DeterministicBytes(*envelope), "encoding differs from the reference");

  auto again = DecodeEnvelope(*encoded);
  FUZZ_CHECK(again.has_value(), "an encoded envelope does not decode");
  FUZZ_CHECK(again->source() == envelope->source() && again->timestamp() == envelope->timestamp() &&
                 again->payload() == envelope->payload() &&
                 MetadataOf(*again) == MetadataOf(*envelope),
             "the round trip changed the envelope");
  return 0;
}
