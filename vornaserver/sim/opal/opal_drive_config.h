// How a simulated self-encrypting drive is set up: an NVMe controller's
// `opal:` entry in the machine description, every key optional:
//   credential: text   the key the Admin1 credential was provisioned from [""]
//   locking_enabled    [true]
//   locked             the global range's read and write lock at power-on [true]
//   try_limit          failed authentications before Admin1 locks out; 0: none [5]
//   ssc                security subsystem classes and their base ComIDs:
//                      {opal2: 0x07FE, opal1: .., enterprise: ..} [{opal2: 0x07FE}]
//   empty_feature_before_ssc   a zero-length descriptor ahead of the SSC ones [false]
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "vornaserver/sed/opal_wire.h"

namespace vorna::sim {

struct OpalDriveConfig {
  std::string credential;
  bool locking_enabled = true;
  bool locked = true;
  int try_limit = 5;
  std::map<std::uint16_t, std::uint16_t> ssc{{opal::feature::kOpalV2, 0x07FE}};  // code -> base ComID
  bool empty_feature_before_ssc = false;
};

}  // namespace vorna::sim
