/*
 * Pins down the decoding, encoding, hashing and timestamp range of schedule definitions. The
 * expected error texts and JSON are compared character by character, so a change of wording,
 * member order or omission rules shows up here.
 */
#include "internal/modules/scheduler/schedule_definition.h"

#include <gtest/gtest.h>

namespace belmoric::scheduler {
namespace {

// The accepted document mixes the lenient cases: a null item, a null run_at, and unknown members
// both inside a schedule and at the top level.
TEST(ScheduleDefinitionTest, DecodesLikeTheGoDecoder) {
  auto config = DecodeScheduleConfig(
      R"({"schedules":[null,{"schedule_id":"a","run_at":null,"enabled":true,"x":[1]},)"
      R"({"schedule_id":"b","run_at":"2026-12-14T12:00:00Z","catch_up":true}],"other":1})");
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_EQ(config->Schedules.size(), 3u);
  EXPECT_EQ(config->Schedules[0], ScheduleDefinition{});
  // The null run_at leaves the optional empty and "x" leaves no trace, so only the id and the
  // enabled flag differ from a default definition.
  EXPECT_EQ(config->Schedules[1], (ScheduleDefinition{.ScheduleID = "a", .Enabled = true}));
  EXPECT_EQ(
      config->Schedules[2],
      (ScheduleDefinition{.ScheduleID = "b", .RunAt = "2026-12-14T12:00:00Z", .CatchUp = true}));
  // A null document and a null array both decode to no schedules without an error.
  EXPECT_TRUE(DecodeScheduleConfig("null")->Schedules.empty());
  EXPECT_TRUE(DecodeScheduleConfig(R"({"schedules":null})")->Schedules.empty());

  const struct {
    const char* document;
    const char* error;
  } refused[] = {
      {"[]", "json: cannot unmarshal array into Go value of type scheduler.ScheduleConfig"},
      {R"({"schedules":"x"})",
       "json: cannot unmarshal string into Go struct field "
       "ScheduleConfig.schedules of type []scheduler.ScheduleDefinition"},
      {R"({"schedules":[7]})",
       "json: cannot unmarshal number into Go struct field "
       "ScheduleConfig.schedules of type scheduler.ScheduleDefinition"},
      // The first mismatch in document order wins.
      {R"({"schedules":[{"enabled":"yes","schedule_id":1}]})",
       "json: cannot unmarshal number into Go struct field "
       "ScheduleDefinition.schedules.schedule_id "
       "of type string"},
      {R"({"schedules":[{"catch_up":1}]})",
       "json: cannot unmarshal number into Go struct field "
       "ScheduleDefinition.schedules.catch_up of type bool"},
      {R"({"schedules":[)", "unexpected end of JSON input"},
  };
  for (const auto& c : refused) {
    // Each refused document must fail as a whole, including those where only one member of one
    // schedule is wrong.
    auto decoded = DecodeScheduleConfig(c.document);
    ASSERT_FALSE(decoded) << c.document;
    EXPECT_EQ(decoded.error().Message(), c.error) << c.document;
  }
}

TEST(ScheduleDefinitionTest, EncodingOmitsEmptyOptionalKeysAndHashNamesUTCOnce) {
  ScheduleDefinition definition{
      .ScheduleID = "s", .PluginName = "p", .Action = "a", .Cron = "@daily"};
  // The unset run_at, timezone, jitter and payload vanish from the text, while the two false flags
  // remain.
  EXPECT_EQ(EncodeScheduleConfig({{definition}}),
            R"({"schedules":[{"schedule_id":"s","plugin_name":"p","action":"a","cron":"@daily",)"
            R"("enabled":false,"catch_up":false}]})");
  EXPECT_EQ(EncodeScheduleConfig({}), R"({"schedules":[]})");

  ScheduleDefinition utc = definition;
  utc.Timezone = "UTC";
  EXPECT_EQ(HashDefinition(definition), HashDefinition(utc));
  // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
  EXPECT_EQ(HashDefinition(definition).size(), 64u);
  ScheduleDefinition berlin = definition;
  berlin.Timezone = "Europe/Berlin";
  EXPECT_NE(HashDefinition(definition), HashDefinition(berlin));
  ScheduleDefinition enabled = definition;
  // The enabled flag is part of the hash, so switching a schedule on or off makes it count as
  // changed.
  enabled.Enabled = true;
  EXPECT_NE(HashDefinition(definition), HashDefinition(enabled));
}

TEST(ScheduleDefinitionTest, RunAtCoversTheYearsOfTheText) {
  // The first and last instants that a four-digit year can name in UTC. Both lie far outside what
  // a signed 64-bit count of nanoseconds since 1970 can hold, roughly the years 1677 to 2262, so
  // the check must not go through such a count.
  for (const char* run_at : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    ScheduleDefinition definition{
        .ScheduleID = "s", .PluginName = "p", .Action = "a", .RunAt = run_at};
    EXPECT_TRUE(ValidateSchedule(definition)) << run_at;
  }
}

}  // namespace
}  // namespace belmoric::scheduler
