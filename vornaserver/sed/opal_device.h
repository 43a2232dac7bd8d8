// One drive seen as a TCG device for the length of one call: its Level 0
// Discovery, and the session that unlocks its global locking range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "vornaserver/platform/os/types.h"
#include "vornaserver/platform/vorna_handle.h"
#include "vornaserver/sed/opal_invoker.h"
#include "vornaserver/sed/opal_pwd_hash.h"
#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

// The host session number the client always opens with.
inline constexpr std::uint32_t kHostSession = 257;

class CVornaOpalDevice {
 public:
  CVornaOpalDevice(VornaHandlePtr handle, std::uint32_t block_id,
                   std::unique_ptr<COpalPwdHash> hasher = std::make_unique<COpalPwdHash_Win32>());
  virtual ~CVornaOpalDevice() = default;

  // 0, or the transport's error.
  os::DWord Discovery0();
  std::uint16_t GetBaseComId() const;
  bool IsLocked() const;
  // 0, or the transport's error (1359 when the key could not be hashed, and
  // nothing was sent); the answer's status goes to last_status().
  os::DWord StartSession(std::uint32_t& tper_session, std::uint32_t host_session,
                         std::uint32_t sp_index, bool write, std::string_view password);
  // 0; 1380 when the drive refused the session; 1359 when it refused the
  // Set; or the transport's error.
  os::DWord UnlockGlobalRange(std::string_view password);
  void EndSession(std::uint32_t host_session, std::uint32_t tper_session);
  // Aborts every session open on `com_id` (STACK_RESET of ComID management):
  // what closes a session whose number the drive's answer did not give.
  // 0, or the transport's error.
  os::DWord ResetComId(std::uint16_t com_id);

  std::uint32_t last_status() const { return last_status_; }
  std::uint16_t ssc_code() const { return ssc_code_; }
  std::uint8_t locking_flags() const { return locking_[0]; }

 private:
  // Sends the whole buffer (a frame and zero bytes), waits, then receives
  // the answer into it; 0 or the first failing step's error.
  os::DWord exchange(std::span<Byte> buffer, std::uint16_t com_id);
  std::span<Byte> feature_data(std::uint16_t code);
  void read_features(std::span<const Byte> discovery);

  std::uint32_t last_status_;
  std::array<Byte, 12> tper_{};
  std::array<Byte, 12> locking_{};
  std::array<Byte, 28> geometry_{};
  std::array<Byte, 16> enterprise_{};
  std::array<Byte, 12> single_user_{};
  std::array<Byte, 4> opal_v1_{};
  std::array<Byte, 16> opal_v2_{};
  std::array<Byte, 12> datastore_{};
  std::uint16_t ssc_code_ = 0;
  std::uint32_t block_id_;
  COpalWinInvoker invoker_;
  std::unique_ptr<COpalPwdHash> hasher_;
};

}  // namespace vorna::opal
