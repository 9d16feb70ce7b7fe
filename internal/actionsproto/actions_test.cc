/*
 * Pins the wire format and reflection behaviour of the generated action messages. The tests
 * compare serialized output byte for byte, then decode it again to see what survives the trip,
 * such as field presence, unlisted enum values and packed parameters. A change of field number,
 * type or presence in the schema shows up here as differing bytes.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "actions.pb.h"
#include "internal/actionsproto/enum_text.h"

namespace belmoric::actionsproto {
namespace {

namespace v1 = belmoric::actions::v1;
using google::protobuf::DescriptorPool;

// Built from a range rather than a C string, so zero bytes count: {0x10, 0x00} gives a string of
// length two.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(ActionsSchema, RegisteredUnderItsFileNameWithEveryMessage) {
  const auto* file = DescriptorPool::generated_pool()->FindFileByName("actions.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "belmoric.actions.v1");
  for (const char* name : {"HostTransitionReceipt", "PluginUpdateDiscoveryResult", "ActionCommand",
                           "WorkflowActionGrant", "ActionsPolicy", "ActionLifecycleEvent",
                           "CheckPluginUpdatesEvidence", "SystemRebootEvidence"}) {
    EXPECT_NE(DescriptorPool::generated_pool()->FindMessageTypeByName(
                  std::string("belmoric.actions.v1.") + name),
              nullptr)
        << name;
  }
  const auto* evidence = v1::CheckPluginUpdatesEvidence::descriptor()->FindFieldByName("discovery");
  ASSERT_NE(evidence, nullptr);
  // The generated pool holds one descriptor per message type, so comparing pointers compares
  // types.
  EXPECT_EQ(evidence->message_type(), v1::PluginUpdateDiscoveryResult::descriptor());
}

TEST(ActionsSchema, UnknownEnumValueSurvivesDecodingAndPrintsAsNumber) {
  v1::HostTransitionReceipt receipt;
  ASSERT_TRUE(receipt.ParseFromString(Bytes({0x18, 0x09})));  // field 3 (state) = 9
  EXPECT_EQ(static_cast<int>(receipt.state()), 9);
  EXPECT_EQ(EnumText(receipt.state()), "9");
  // The enum is open, so 9 stays in the field itself and is written back unchanged.
  EXPECT_EQ(receipt.SerializeAsString(), Bytes({0x18, 0x09}));

  EXPECT_EQ(EnumText(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARED),
            "HOST_TRANSITION_RECEIPT_STATE_PREPARED");
  EXPECT_EQ(EnumText(v1::ACTION_TYPE_UNSPECIFIED), "ACTION_TYPE_UNSPECIFIED");
  // The lookup goes through a signed int, so a negative value keeps its sign in the text.
  EXPECT_EQ(EnumText(static_cast<v1::FailureClassification>(-3)), "-3");
}

TEST(ActionsSchema, EmptyPayloadIsARequestWithoutIdentity) {
  v1::HostTransitionPreparationRequest request;
  ASSERT_TRUE(request.ParseFromString(""));
  EXPECT_FALSE(request.has_identity());
  // Reading an unset submessage returns its default instance and does not create it.
  EXPECT_EQ(request.identity().transition_id(), "");
  EXPECT_EQ(request.identity().action_type(), v1::ACTION_TYPE_UNSPECIFIED);
}

TEST(ActionsSchema, DiscoveryResultWritesOnlySetFields) {
  v1::PluginUpdateDiscoveryResult result;
  result.set_protocol_version("1");
  result.set_action_execution_id("x");
  result.set_repository_signature_valid(false);
  const std::string wire = result.SerializeAsString();
  // Each tag is field number << 3 | wire type: 0x0a is field 1 and 0x12 field 2, both
  // length-delimited with one byte following. The false flag has no presence, so it leaves no
  // bytes and decodes like one never set.
  EXPECT_EQ(wire, Bytes({0x0a, 0x01, '1', 0x12, 0x01, 'x'}));

  v1::PluginUpdateDiscoveryResult decoded;
  ASSERT_TRUE(decoded.ParseFromString(wire));
  EXPECT_TRUE(decoded.plugins().empty());
  EXPECT_FALSE(decoded.repository_signature_valid());
  EXPECT_FALSE(decoded.has_checked_at());
}

TEST(ActionsSchema, OptionalIntegerKeepsPresenceOfZero) {
  v1::ParameterLimit set_to_zero;
  set_to_zero.set_minimum_integer(0);
  // Tag 0x10 is field 2 as a varint; the explicit zero is written because the field tracks
  // presence.
  EXPECT_EQ(set_to_zero.SerializeAsString(), Bytes({0x10, 0x00}));

  v1::ParameterLimit unset;
  EXPECT_EQ(unset.SerializeAsString(), "");

  v1::ParameterLimit decoded_set, decoded_unset;
  ASSERT_TRUE(decoded_set.ParseFromString(set_to_zero.SerializeAsString()));
  ASSERT_TRUE(decoded_unset.ParseFromString(unset.SerializeAsString()));
  EXPECT_TRUE(decoded_set.has_minimum_integer());
  EXPECT_FALSE(decoded_unset.has_minimum_integer());
  // Both getters return zero, so only has_minimum_integer tells a limit of zero from no limit.
  EXPECT_EQ(decoded_set.minimum_integer(), 0);
  EXPECT_EQ(decoded_unset.minimum_integer(), 0);
}

TEST(ActionsSchema, RepeatedEnumIsPacked) {
  v1::ActionsPolicy policy;
  policy.add_enabled_action_types(v1::ACTION_TYPE_SYSTEM_REBOOT);
  policy.add_enabled_action_types(v1::ACTION_TYPE_SERVICE_STOP);
  // One tag (field 4, length-delimited), a length of 2, then the values 1 and 5. Unpacked, the tag
  // would repeat before each value.
  EXPECT_EQ(policy.SerializeAsString(), Bytes({0x22, 0x02, 0x01, 0x05}));
}

TEST(ActionsSchema, TypedParametersResolveThroughTheRegisteredFile) {
  v1::SystemRebootParameters parameters;
  parameters.set_notify_user(true);
  parameters.mutable_delay()->set_seconds(30);

  v1::ActionIntent intent;
  intent.set_action_type(v1::ACTION_TYPE_SYSTEM_REBOOT);
  ASSERT_TRUE(intent.mutable_typed_parameters()->PackFrom(parameters));

  v1::ActionIntent decoded;
  ASSERT_TRUE(decoded.ParseFromString(intent.SerializeAsString()));
  const std::string& type_url = decoded.typed_parameters().type_url();
  EXPECT_THAT(type_url, ::testing::EndsWith("/belmoric.actions.v1.SystemRebootParameters"));
  // The full message name follows the last slash of the type URL; the pool is searched by that
  // name without the prefix.
  const std::string full_name = type_url.substr(type_url.rfind('/') + 1);
  EXPECT_EQ(DescriptorPool::generated_pool()->FindMessageTypeByName(full_name),
            v1::SystemRebootParameters::descriptor());

  v1::SystemRebootParameters unpacked;
  // UnpackTo fails if the URL names another message type, so success also confirms the type.
  ASSERT_TRUE(decoded.typed_parameters().UnpackTo(&unpacked));
  EXPECT_TRUE(unpacked.notify_user());
  EXPECT_EQ(unpacked.delay().seconds(), 30);
}

}  // namespace
}  // namespace belmoric::actionsproto
