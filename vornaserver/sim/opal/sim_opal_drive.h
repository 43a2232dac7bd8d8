// A self-encrypting drive's TCG side, behind the kernel driver's security
// send and receive for one drive: Level 0 Discovery, the session manager's
// StartSession (checking the HostChallenge against the Admin1 credential and
// counting failed tries), Set on the global locking range, EndOfSession. While
// the global range is locked the drive's data cannot be read (or written).
//
// An NVMe controller's `opal:` entry in the machine description sets it up
// (opal_drive_config.h).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vornaserver/sed/opal_wire.h"
#include "vornaserver/sim/driver/sim_driver_state.h"
#include "vornaserver/sim/driver/sim_kernel_driver.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/opal/opal_drive_config.h"

namespace vorna::sim {

// The drive's injectable calls. kSend and kReceive fail the transfer with
// the code (a Windows error); kStartSession refuses a session and kSet
// answers Set, each with the code as method status; kAnswerLength writes the
// code into the next answer's ComPacket length (an oversized or truncated
// ComPacket).
enum class OpalCall { kSend, kReceive, kStartSession, kSet, kAnswerLength };

inline constexpr FaultName<OpalCall> kOpalFaultNames[] = {
    {"send", OpalCall::kSend},
    {"receive", OpalCall::kReceive},
    {"start_session", OpalCall::kStartSession},
    {"set", OpalCall::kSet},
    {"answer_length", OpalCall::kAnswerLength},
};


// One security send as the drive received it.
struct OpalSend {
  std::uint8_t protocol = 0;
  std::uint16_t com_id = 0;
  std::vector<opal::Byte> data;
};

class SimOpalDrive final : public SecurityResponder {
 public:
  explicit SimOpalDrive(const OpalDriveConfig& config = {}) { configure(config); }

  void configure(const OpalDriveConfig& config);

  DWord send(std::uint8_t protocol, std::uint16_t com_id, std::span<const Byte> payload) override;
  DWord receive(std::uint8_t protocol, std::uint16_t com_id, std::span<Byte> out) override;
  DWord io_error(bool write) const override;

  Faults<OpalCall>& faults() { return faults_; }

  // --- what tests read ---
  bool read_locked() const;
  bool write_locked() const;
  int failed_tries() const;
  bool session_open() const;
  // The methods the drive was asked for, in order: "StartSession", "Set",
  // "EndOfSession", "StackReset" (of ComID management, which ends the open
  // session), or "?" for anything it did not understand.
  std::vector<std::string> calls() const;
  std::vector<OpalSend> sends() const;

 private:
  struct Session {
    std::uint32_t host = 0;
    std::uint32_t tper = 0;
  };

  std::vector<Byte> discovery() const;
  std::vector<Byte> handle(std::span<const Byte> frame);
  std::vector<Byte> start_session(std::span<const Byte> payload);
  std::vector<Byte> set(std::span<const Byte> payload, std::uint32_t tper, std::uint32_t host);
  std::vector<Byte> answer(std::span<const Byte> payload, std::uint32_t tper, std::uint32_t host);
  // A ComID-management request (protocol 2): STACK_RESET only.
  DWord manage_com_id(std::uint16_t com_id, std::span<const Byte> request);

  mutable std::mutex mutex_;
  OpalDriveConfig config_;
  std::array<Byte, 32> credential_{};
  bool read_locked_ = false;
  bool write_locked_ = false;
  int failed_tries_ = 0;
  std::optional<Session> session_;
  std::uint32_t next_tper_session_ = 0x1001;
  std::map<std::uint16_t, std::vector<Byte>> pending_;  // answers by ComID
  std::map<std::uint16_t, std::vector<Byte>> management_answers_;  // protocol 2, by ComID
  std::vector<std::string> calls_;
  std::vector<OpalSend> sends_;
  Faults<OpalCall> faults_;
};

// Puts `drive` behind the driver's security requests for `instance`.
inline void attach_opal_drive(SimKernelDriver& driver, std::uint32_t instance,
                              std::shared_ptr<SimOpalDrive> drive) {
  driver.with_state([&](DriverState& s) { s.security[instance] = std::move(drive); });
}

}  // namespace vorna::sim
