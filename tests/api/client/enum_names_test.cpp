// Enumeration names in a JSON request checked against the schema: the
// checker refuses exactly what the JSON parser refuses for an enumeration,
// and names the values that would do.
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <memory>
#include <optional>
#include <string>

#include "vornaserver/api/client/enum_names.h"
#include "vornaserver/api/client/rpc_catalogue.h"
#include "vornaserver/api/proto/vornaapi_async.pb.h"
#include "vornaserver/api/proto/vornaapi_public.pb.h"

namespace vorna::client {
namespace {

constexpr const char* kModes = "DGM_UNKNOWN, DGM_RAID0, DGM_RAID1, DGM_RAID10, DGM_RAID5, DGM_RAID6";
constexpr const char* kLedStates = "LS_OFF, LS_ON, LS_BLINK";

struct EnumCase {
  const google::protobuf::Descriptor* type;
  std::string request;
  std::optional<std::string> refusal;  // none: the names are known
};

TEST(EnumNames, UnknownNamesRefusedWithTheValidOnes) {
  const auto* create = vornapi::DriveGroupCreateRequest::descriptor();
  const auto* config = vornapi::ConfigEditRequest::descriptor();
  const auto* change = vornapi::ResourceChangeInfo::descriptor();
  const std::string bad_mode = std::string(R"(invalid value "RAID5" for DriveGroupMode; valid: )") + kModes;
  const EnumCase cases[] = {
      {create, R"({"pd_ids": [0, 1, 2], "mode": "RAID5"})", bad_mode},
      {create, R"({"mode": "DGM_RAID5"})", std::nullopt},
      // A value's number, bare or as a string, is taken too.
      {create, R"({"mode": 4})", std::nullopt},
      {create, R"({"mode": "4"})", std::nullopt},
      {create, R"({"mode": "dgm_raid5"})",
       std::string(R"(invalid value "dgm_raid5" for DriveGroupMode; valid: )") + kModes},
      // The field under its JSON name.
      {create, R"({"initType": "DGIT_FAST"})",
       "invalid value \"DGIT_FAST\" for DriveGroupInitType; valid: DGIT_DEFAULT, DGIT_BACKGROUND, "
       "DGIT_FOREGROUND, DGIT_FORCE_CLEAN"},
      // In a list.
      {change, R"({"types": ["VORNA_PD", "VORNA_XX"]})",
       "invalid value \"VORNA_XX\" for ResourceType; valid: VORNA_PD, VORNA_DG, VORNA_VD, VORNA_CX, VORNA_ET, "
       "VORNA_RT, VORNA_ND, VORNA_SD, VORNA_CC, SERVICE_STATUS"},
      // Deep in nested messages, a map's values and a list among them.
      {config,
       R"({"type": "CT_LED", "led_conf": {"special_pattern": {"1": {"pattern_steps": [
           {"type": "LT_PWR", "stat": "LS_ON"}, {"type": "LT_ATTN", "stat": "LS_FLASH"}]}}}})",
       std::string(R"(invalid value "LS_FLASH" for LedState; valid: )") + kLedStates},
      {config, R"({"type": "CT_LED", "led_conf": {"pattern": {"3": {"pwr": "LS_BLINK", "attn": "LS_OFF"}}}})",
       std::nullopt},
  };
  for (const EnumCase& c : cases) {
    const auto request = nlohmann::json::parse(c.request);
    EXPECT_EQ(unknown_enum_name(request, *c.type), c.refusal) << c.request;
    // The parser agrees: what is refused here is refused there.
    std::unique_ptr<google::protobuf::Message> message(
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(c.type)->New());
    EXPECT_EQ(google::protobuf::util::JsonStringToMessage(c.request, message.get()).ok(), !c.refusal.has_value())
        << c.request;
  }
}

}  // namespace
}  // namespace vorna::client
