// What a YAML scalar means is what the plugins' own YAML library makes of it: a plugin that writes
// a configuration value or a manifest reads it back with that library, so the agent's reader
// must give every number form the value, and the type, that the library gives it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/base/go_float.h"
#include "internal/configutil/yaml_value.h"
#include "internal/process/child_exit.h"
#include "internal/process/piped_child.h"
#include "internal/shared/yaml_decode.h"

namespace belmoric::tests {
namespace {

using nlohmann::json;

// What one side read: a kind ("null", "bool", "int", "float", "string", "error", or "other" for
// a value of no kind here) and its text.
struct Reading {
  std::string kind;
  std::string text;
};

// What the plugins' library read from one document: its value of any type, and its value read
// into an int64 field.
struct Reference {
  Reading value;
  Reading int64;
};

std::string ShowReading(const Reading& reading) {
  return reading.kind + " " + reading.text;
}

// The readings of the reference program, one for each document, in order.
std::vector<Reference> ReadWithReference(const std::vector<std::string>& documents) {
  std::vector<std::string> argv{YAML_REFERENCE_PATH};
  argv.insert(argv.end(), documents.begin(), documents.end());
  auto child = process::SpawnPiped({.path = argv.front(),
                                    .argv = argv,
                                    .environment = {},
                                    .stdin_fd = -1,
                                    .stdout_fd = -1,
                                    .stderr_fd = STDERR_FILENO,
                                    .working_dir = {}},
                                   {.out = true});
  if (!child) {
    ADD_FAILURE() << child.error().Message();
    return {};
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(child->stdout_read.get(), buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  auto status = process::WaitForExit(child->pid);
  EXPECT_TRUE(status && process::ShellExitCode(*status) == 0) << "the reference program failed";
  std::vector<Reference> readings;
  std::size_t from = 0;
  for (std::size_t end; (end = output.find('\n', from)) != std::string::npos; from = end + 1) {
    const json line = json::parse(output.substr(from, end - from));
    readings.push_back({{line["value"]["kind"], line["value"]["text"]},
                        {line["int64"]["kind"], line["int64"]["text"]}});
  }
  EXPECT_EQ(readings.size(), documents.size()) << output;
  return readings;
}

Reading OursAnyValue(const std::string& document) {
  auto decoded = configutil::DecodeYAML(document);
  if (!decoded) return {"error", decoded.error().Message()};
  const json& value = (*decoded)["v"];
  switch (value.type()) {
    case json::value_t::null:
      return {"null", ""};
    case json::value_t::boolean:
      return {"bool", value.get<bool>() ? "true" : "false"};
    case json::value_t::number_integer:
      return {"int", std::to_string(value.get<std::int64_t>())};
    case json::value_t::number_unsigned:
      return {"int", std::to_string(value.get<std::uint64_t>())};
    case json::value_t::number_float:
      return {"float", base::FormatFloatG(value.get<double>())};
    case json::value_t::string:
      return {"string", value.get<std::string>()};
    default:
      return {"other", value.dump()};
  }
}

Reading OursInt64(const std::string& document) {
  auto node = shared::YamlDecoder::Load(document);
  if (!node) return {"error", node.error().Message()};
  shared::YamlDecoder yaml;
  std::int64_t out = 0;
  auto decoded =
      yaml.Mapping(*node, "record", [&](const std::string& key, const YAML::Node& value) {
        return key == "v" ? yaml.Int(value, out) : base::Result<void>{};
      });
  if (!decoded) return {"error", decoded.error().Message()};
  return {"int", std::to_string(out)};
}

// Errors are compared by kind alone: the texts of the two libraries differ.
bool SameReading(const Reading& ours, const Reading& theirs) {
  return ours.kind == theirs.kind && (ours.kind == "error" || ours.text == theirs.text);
}

const std::vector<std::string> kForms = {
    // Decimal, with signs, underscores and the ends of the 64-bit ranges.
    "10",
    "-7",
    "+5",
    "0",
    "-0",
    "+0",
    "00",
    "1_000",
    "1__0",
    "1_",
    "_1",
    "-_1",
    "9223372036854775807",
    "9223372036854775808",
    "-9223372036854775808",
    "-9223372036854775809",
    "18446744073709551615",
    "18446744073709551616",
    "+18446744073709551615",
    "99999999999999999999999",
    // A leading zero.
    "010",
    "-010",
    "+010",
    "0777",
    "08",
    "-08",
    "012345678",
    "0_1",
    "0777777777777777777777",
    "01777777777777777777777",
    "02000000000000000000000",
    // Base prefixes.
    "0o10",
    "0O10",
    "0o_7",
    "-0o10",
    "+0o7",
    "0o8",
    "0o",
    "0x1F",
    "0X1F",
    "0xff",
    "0x_1F",
    "0x1F_",
    "0xFF_FF",
    "-0x1F",
    "+0x1F",
    "0x8000000000000000",
    "-0x8000000000000000",
    "-0x8000000000000001",
    "0xFFFFFFFFFFFFFFFF",
    "0x10000000000000000",
    "0xG",
    "0x",
    "0x_",
    "0x1p3",
    "0x1e1",
    "0b101",
    "0B101",
    "0b_1",
    "-0b101",
    "+0b1",
    "0b2",
    "0b",
    "0b_",
    "0b1111111111111111111111111111111111111111111111111111111111111111",
    "-0b1000000000000000000000000000000000000000000000000000000000000000",
    // Floats, and texts that only look like numbers.
    ".5",
    "+.5",
    "-.5",
    "1e3",
    "1E3",
    "+1e3",
    "1e+3",
    "1e-3",
    "1.5",
    "1.0",
    "3.",
    "0.0",
    "-0.0",
    "1_0.5",
    "1_e3",
    ".5_0",
    "._5",
    "0777.5",
    "012e1",
    "00.5",
    "1e400",
    "-1e400",
    ".1e400",
    ".inf",
    "-.inf",
    "+.inf",
    ".Inf",
    ".nan",
    ".NaN",
    "1e",
    "1e+",
    "1e3.5",
    ".5.",
    ".",
    "+",
    "-x",
    "1,000",
    "1 2",
    "1:30",
    "0.1.2",
    "~",
    "null",
    "",
    "true",
    "False",
    "yes",
    // Quotes and tags.
    "\"010\"",
    "'08'",
    "!!str 010",
    "!!int 010",
    "!!int 08",
    "!!int 0x_1F",
    "!!int 1.5",
    "!!int ~",
    "!!float 010",
    "!!float 1",
    "!!float 08",
    "!!float x",
    "!!bool 1",
    "!!null ~",
    "!custom 10",
};

TEST(YamlNumbersTest, ReadAsThePluginsLibraryReadsThem) {
  std::vector<std::string> documents;
  for (const std::string& form : kForms)
    documents.push_back("v: " + form + "\n");
  const std::vector<Reference> references = ReadWithReference(documents);
  ASSERT_EQ(references.size(), kForms.size());
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    const Reference& theirs = references[i];
    const Reading value = OursAnyValue(documents[i]);
    EXPECT_TRUE(SameReading(value, theirs.value))
        << kForms[i] << ": the agent reads " << ShowReading(value) << ", the plugins "
        << ShowReading(theirs.value);
    // An integer field takes what the library takes into one, but no float: the library drops
    // a fraction, so "2.5" would be 2.
    const Reading want = theirs.value.kind == "float" ? Reading{"error", ""} : theirs.int64;
    const Reading typed = OursInt64(documents[i]);
    EXPECT_TRUE(SameReading(typed, want))
        << kForms[i] << ": the agent's integer field reads " << ShowReading(typed) << ", want "
        << ShowReading(want) << " (the plugins' " << ShowReading(theirs.int64) << ")";
  }
}

// A text the agent writes plain must read back as that text on the plugins' side too, not as
// the number it looks like.
TEST(YamlNumbersTest, TextsWrittenReadBackAsTextsOnThePluginsSide) {
  std::vector<std::string> documents;
  for (const std::string& form : kForms) {
    auto encoded = configutil::EncodeYAML(json(form));
    ASSERT_TRUE(encoded) << form << ": " << encoded.error().Message();
    documents.push_back("v: " + *encoded);
  }
  const std::vector<Reference> references = ReadWithReference(documents);
  ASSERT_EQ(references.size(), kForms.size());
  for (std::size_t i = 0; i < kForms.size(); ++i) {
    EXPECT_TRUE(SameReading(references[i].value, Reading{"string", kForms[i]}))
        << kForms[i] << " written as " << documents[i] << " reads "
        << ShowReading(references[i].value);
  }
}

}  // namespace
}  // namespace belmoric::tests
