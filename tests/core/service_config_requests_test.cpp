// The configuration requests on an activated service: LED configuration and
// self-encrypting-drive keys go in, come back (keys only as their GUIDs) and
// are removed; every refusal leaves the stored configuration as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "tests/core/service_machine.h"

namespace vorna {
namespace {

using namespace vornapi;  // NOLINT: the schema's names read best bare

constexpr const char* kUnknownDrive = "nqn.2023-06.dev.vornasim:absent";

class ServiceConfigRequests : public test::ServiceMachineTest {
 protected:
  // Activated with the worker stopped, so that only the requests save.
  VornaService& activated() { return activated_without_worker(); }

  std::uint64_t saves() { return config().message().config_epoch(); }
  // What a refusal must leave alone.
  std::string stored_settings() {
    return config().message().led_conf().SerializeAsString() + "|" +
           config().message().sed_conf().SerializeAsString() + "|" +
           std::to_string(config().message().has_led_conf());
  }

  static grpc::Status edit(VornaService& s, const ConfigEditRequest& request) {
    ConfigEditReply reply;
    return s.ConfigEdit(nullptr, &request, &reply);
  }
  static grpc::Status edit_led(VornaService& s, const LedConfig* led) {
    ConfigEditRequest request;
    request.set_type(CT_LED);
    if (led != nullptr) *request.mutable_led_conf() = *led;
    return edit(s, request);
  }
  // Keys by GUID and range.
  static grpc::Status edit_sed(
      VornaService& s, const std::vector<std::tuple<std::string, std::uint32_t, std::string>>& keys) {
    ConfigEditRequest request;
    request.set_type(CT_SED);
    auto& map = *request.mutable_sed_conf()->mutable_key_map();
    for (const auto& [guid, range, key] : keys) (*map[guid].mutable_range_key())[range] = key;
    return edit(s, request);
  }
  static grpc::Status describe(VornaService& s, ConfigType type, ConfigDescribeReply& reply) {
    ConfigDescribeRequest request;
    request.set_type(type);
    return s.ConfigDescribe(nullptr, &request, &reply);
  }
  static std::vector<std::string> described_guids(VornaService& s) {
    ConfigDescribeReply reply;
    EXPECT_TRUE(describe(s, CT_SED, reply).ok());
    return {reply.sed_reply().guids().begin(), reply.sed_reply().guids().end()};
  }
  static grpc::Status remove(VornaService& s, ConfigType type, std::uint32_t flags = 0,
                             const std::string& guid = "", std::uint32_t range = 0) {
    ConfigDeleteRequest request;
    request.set_type(type);
    if (type == CT_SED) {
      request.mutable_sed_req()->set_flags(flags);
      request.mutable_sed_req()->set_guid(guid);
      request.mutable_sed_req()->set_range(range);
    }
    ConfigDeleteReply reply;
    return s.ConfigDelete(nullptr, &request, &reply);
  }
};

// Each row of this test sends an edit, a describe and a delete of one type, and expects all three
// to fail alike and the stored settings to stay as they were.
TEST_F(ServiceConfigRequests, BeforeActivationAndForOtherTypesNothingChanges) {
  // This service has not been activated, so every request on it should be refused before any type
  // is looked at.
  VornaService& inactive = new_service();
  // The snapshot taken here is compared after both inactive rows have run.
  const std::string before = stored_settings();
  struct Row {
    ConfigType type;
    grpc::StatusCode code;
    std::string message;
  };
  // The edit always carries a SED key, so an edit that was wrongly accepted would show as a change
  // in the stored SED part. The delete uses flag 1, which would otherwise clear every SED key.
  const auto gated = [&](VornaService& s, const Row& row) {
    ConfigEditRequest edit_request;
    edit_request.set_type(row.type);
    (*edit_request.mutable_sed_conf()->mutable_key_map())[guid(0)].mutable_range_key()->insert(
        {0, "secret"});
    ConfigDescribeReply described;
    const std::vector<grpc::Status> statuses = {
        edit(s, edit_request), describe(s, row.type, described),
        remove(s, row.type, 1, guid(0))};
    for (const grpc::Status& status : statuses) {
      EXPECT_EQ(status.error_code(), row.code);
      EXPECT_EQ(status.error_message(), row.message);
    }
    // A refused describe must not set any part of the reply, not even an empty one.
    EXPECT_EQ(described.value_case(), ConfigDescribeReply::VALUE_NOT_SET);
  };
  // Before activation, SED and LED both fail with UNAVAILABLE and the same message.
  gated(inactive, {CT_SED, grpc::StatusCode::UNAVAILABLE, kNotActivated});
  gated(inactive, {CT_LED, grpc::StatusCode::UNAVAILABLE, kNotActivated});
  EXPECT_EQ(stored_settings(), before);

  VornaService& s = activated();
  // A stored key gives the SED part some content, so a refusal that cleared or rewrote it would
  // change the snapshot.
  ASSERT_TRUE(edit_sed(s, {{guid(1), 0, "kept"}}).ok());
  const std::string kept = stored_settings();
  const std::uint64_t saved = saves();
  // The message carries the type as a number, so the enumerator CT_VORNA shows as 2. It is refused
  // with NOT_FOUND like a type with no enumerator at all.
  gated(s, {CT_VORNA, grpc::StatusCode::NOT_FOUND, "Unknown config type: 2"});
  // A cast value outside the enum is refused the same way, and its raw number appears in the
  // message.
  gated(s, {static_cast<ConfigType>(7), grpc::StatusCode::NOT_FOUND, "Unknown config type: 7"});
  EXPECT_EQ(stored_settings(), kept);
  // Refused requests count no save.
  EXPECT_EQ(saves(), saved);
}

TEST_F(ServiceConfigRequests, SedKeysAreStoredAndOnlyTheirGuidsShown) {
  VornaService& s = activated();
  // The service starts with no keys stored.
  ConfigDescribeReply none;
  ASSERT_TRUE(describe(s, CT_SED, none).ok());
  // With no keys, describe succeeds but leaves the SED part unset rather than sending an empty
  // GUID list.
  EXPECT_FALSE(none.has_sed_reply()) << "no GUID, no SED part in the reply";

  std::uint64_t saved = saves();
  // An edit whose key map is empty is still accepted and saved once.
  ASSERT_TRUE(edit_sed(s, {}).ok());
  EXPECT_EQ(saves(), saved + 1) << "an empty key map still saves";

  // A GUID that belongs to no drive is taken as it is; a key for the same
  // GUID and range replaces the earlier one.
  ASSERT_TRUE(edit_sed(s, {{guid(0), 0, "first"}, {kUnknownDrive, 2, "range-two"}}).ok());
  // Edits merge into the stored map rather than replace it. The key for guid(0) range 0 becomes
  // "second", guid(0) range 1 is added, and kUnknownDrive range 2 stays from the earlier edit,
  // which no key in this request names.
  ASSERT_TRUE(edit_sed(s, {{guid(0), 0, "second"}, {guid(0), 1, "range-one"}}).ok());
  // Three saves in all: the empty edit and the two edits with keys.
  EXPECT_EQ(saves(), saved + 3);
  EXPECT_EQ(config().GetSedKey(guid(0), 0), "second");
  EXPECT_EQ(config().GetSedKey(guid(0), 1), "range-one");
  EXPECT_EQ(config().GetSedKey(kUnknownDrive, 2), "range-two");

  ConfigDescribeReply reply;
  ASSERT_TRUE(describe(s, CT_SED, reply).ok());
  std::vector<std::string> guids(reply.sed_reply().guids().begin(),
                                 reply.sed_reply().guids().end());
  // The GUIDs are sorted because the reply's order is not relied on. The expected list assumes
  // that kUnknownDrive sorts before guid(0).
  std::sort(guids.begin(), guids.end());
  EXPECT_EQ(guids, (std::vector<std::string>{kUnknownDrive, guid(0)}));
  // The whole reply is serialized and searched, so no key value may appear in any field of it, not
  // only in the GUID list.
  const std::string wire = reply.SerializeAsString();
  for (const char* key : {"second", "range-one", "range-two"}) {
    EXPECT_EQ(wire.find(key), std::string::npos) << key;
  }
}

TEST_F(ServiceConfigRequests, SedDeleteRemovesRangeZeroOfOneGuidOrWithFlagOneEverything) {
  VornaService& s = activated();
  // The stored keys are guid(0) at ranges 0 and 3, guid(1) at range 0, and guid(2) at range 2
  // only.
  ASSERT_TRUE(edit_sed(s, {{guid(0), 0, "a"}, {guid(0), 3, "b"}, {guid(1), 0, "c"},
                           {guid(2), 2, "d"}})
                  .ok());
  std::uint64_t saved = saves();

  // Only range 0 is ever meant; the request's range is not read.
  const grpc::Status missing = remove(s, CT_SED, 0, guid(2), 2);
  // guid(2) has no range-0 key, so asking for its range 2 fails. The message names only the GUID,
  // the key stays, and no save is counted.
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), guid(2) + " not found in SED key map");
  EXPECT_TRUE(config().HasSedKey(guid(2), 2));
  EXPECT_EQ(saves(), saved);

  // Any flags but 1 delete a single GUID's key.
  ASSERT_TRUE(remove(s, CT_SED, 2, guid(1), 5).ok());
  EXPECT_EQ(saves(), saved + 1);
  ASSERT_TRUE(remove(s, CT_SED, 0, guid(0)).ok());
  EXPECT_FALSE(config().HasSedKey(guid(0), 0));
  // Only range 0 of guid(0) is removed; its range-3 key keeps the GUID listed.
  EXPECT_TRUE(config().HasSedKey(guid(0), 3));
  std::vector<std::string> left = described_guids(s);
  std::sort(left.begin(), left.end());
  // guid(1) is no longer listed, because its only key is gone.
  EXPECT_EQ(left, (std::vector<std::string>{guid(0), guid(2)}));

  // Flag 1: every key of every drive, whatever the GUID says.
  saved = saves();
  // With flag 1 the GUID is not looked up, so a name of no drive still succeeds. The whole map is
  // cleared in one save.
  ASSERT_TRUE(remove(s, CT_SED, 1, "not-a-drive").ok());
  EXPECT_EQ(saves(), saved + 1);
  EXPECT_TRUE(described_guids(s).empty());
  // The map has no entries left at all, not just entries with empty range maps.
  EXPECT_EQ(config().message().sed_conf().key_map_size(), 0);
}

TEST_F(ServiceConfigRequests, LedConfigurationIsAppliedShownAndCleared) {
  VornaService& s = activated();
  std::uint64_t saved = saves();
  // Deleting the LED configuration succeeds and is saved. Afterwards neither the stored message
  // nor the LED manager holds one.
  ASSERT_TRUE(remove(s, CT_LED).ok());
  EXPECT_EQ(saves(), saved + 1);
  EXPECT_FALSE(config().message().has_led_conf());
  EXPECT_FALSE(s.led_manager()->IsConfigSet());
  ConfigDescribeReply cleared;
  // With no LED configuration, describe fails with NOT_FOUND instead of returning an empty one.
  const grpc::Status absent = describe(s, CT_LED, cleared);
  EXPECT_EQ(absent.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(absent.error_message(), "LED config does not exist");

  // No configuration in the request: an empty one is applied and stored.
  ASSERT_TRUE(edit_led(s, nullptr).ok());
  // An edit with no LED part still sets the manager's configuration.
  EXPECT_TRUE(s.led_manager()->IsConfigSet());
  EXPECT_TRUE(config().message().has_led_conf());
  ConfigDescribeReply empty;
  ASSERT_TRUE(describe(s, CT_LED, empty).ok());
  ASSERT_TRUE(empty.has_led_conf());
  // A size of zero bytes means every field of the returned configuration is at its default.
  EXPECT_EQ(empty.led_conf().ByteSizeLong(), 0u);

  // This configuration sets fields of each kind the test uses: two strings, one map entry and one
  // repeated value.
  LedConfig led;
  led.set_vendor("Acme");
  led.set_product("Shelf 12");
  (*led.mutable_pwr_state())[1] = 3;
  led.add_led_bdf(0x2100);
  saved = saves();
  ASSERT_TRUE(edit_led(s, &led).ok());
  EXPECT_EQ(saves(), saved + 1);
  ConfigDescribeReply shown;
  ASSERT_TRUE(describe(s, CT_LED, shown).ok());
  // Describe returns exactly what was edited, byte for byte, and the stored message holds the same
  // bytes.
  EXPECT_EQ(shown.led_conf().SerializeAsString(), led.SerializeAsString());
  EXPECT_EQ(config().message().led_conf().SerializeAsString(), led.SerializeAsString());
}

}  // namespace
}  // namespace vorna
