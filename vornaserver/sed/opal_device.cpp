/*
 * Speaks TCG Storage to one drive through the invoker. Discovery0 reads Level 0 Discovery and
 * copies each feature descriptor into a fixed array, keeping the largest SSC code seen.
 * GetBaseComId and IsLocked read those arrays, so they depend on Discovery0 having run first.
 * UnlockGlobalRange opens a write session on the Locking SP with the hashed password, sends a Set
 * that clears both locks on the global range, and ends the session. Every exchange is a send, a
 * fixed pause, then one receive into the same buffer. The status of the last method answer is kept
 * in last_status_.
 */
#include "vornaserver/sed/opal_device.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sed/opal_commands.h"
#include "vornaserver/sed/opal_response.h"
#include "vornaserver/sed/opal_uids.h"

namespace vorna::opal {
namespace {

// A drive needs a moment between taking a call and having its answer ready;
// the answer is read once, without polling.
constexpr std::chrono::milliseconds kAnswerDelay{50};

// The SSC features whose descriptor starts with a base ComID.
bool is_ssc(std::uint16_t code) {
  return code == feature::kEnterprise || code == feature::kOpalV1 || code == feature::kOpalV2;
}

}  // namespace

// last_status_ starts as a failure, so reading it before any answer never shows success.
CVornaOpalDevice::CVornaOpalDevice(VornaHandlePtr handle, std::uint32_t block_id,
                                   std::unique_ptr<COpalPwdHash> hasher)
    : last_status_(status::kFail),
      block_id_(block_id),
      invoker_(std::move(handle)),
      hasher_(std::move(hasher)) {}

// An unknown code gets an empty span, and copy_n then copies zero bytes for it.
std::span<Byte> CVornaOpalDevice::feature_data(std::uint16_t code) {
  switch (code) {
    case feature::kTper: return tper_;
    case feature::kLocking: return locking_;
    case feature::kGeometry: return geometry_;
    case feature::kEnterprise: return enterprise_;
    case feature::kSingleUser: return single_user_;
    case feature::kOpalV1: return opal_v1_;
    case feature::kOpalV2: return opal_v2_;
    case feature::kDataStore: return datastore_;
    default: return {};
  }
}

void CVornaOpalDevice::read_features(std::span<const Byte> discovery) {
  // Parsing stops at the header's ParameterLength or at the bytes received, whichever comes first;
  // both limits are checked on every step.
  const auto parameter_length = get_be<Level0Header::ParameterLength, std::uint32_t>(discovery);
  std::size_t at = Level0Header::kSize;
  while (at < parameter_length && at + FeatureHeader::kSize <= discovery.size()) {
    const auto descriptor = discovery.subspan(at);
    const auto length = get_be<FeatureHeader::Length, std::uint8_t>(descriptor);
    // A zero length would never move `at` forward, so parsing stops there.
    if (length == 0) break;
    const auto code = get_be<FeatureHeader::Code, std::uint16_t>(descriptor);
    if (FeatureHeader::kSize + std::size_t{length} > descriptor.size()) {
      // Features copied before this point are kept.
      spdlog::error("Level 0 Discovery refused: feature 0x{:04x} at {} runs past the {} bytes received",
                    code, at, discovery.size());
      return;
    }
    const auto field = feature_data(code);
    // A descriptor longer than its array is cut short. A shorter one leaves the array's remaining
    // bytes as they were, which are zero at first.
    std::copy_n(descriptor.begin() + FeatureHeader::kSize, std::min<std::size_t>(length, field.size()),
                field.begin());
    // When several SSCs are listed, the numerically largest code decides the ComID and the lock
    // check.
    if (is_ssc(code)) ssc_code_ = std::max(ssc_code_, code);
    at += FeatureHeader::kSize + length;
  }
}

os::DWord CVornaOpalDevice::Discovery0() {
  // Starts zeroed, so any bytes the drive does not fill read as zero.
  std::vector<Byte> buffer(kDiscoverySize, 0);
  const os::DWord error = invoker_.SecurityReceive(block_id_, buffer, kProtocolTcg, kLevel0ComId);
  if (error != os::err::kSuccess) return error;
  read_features(buffer);
  return os::err::kSuccess;
}

std::uint16_t CVornaOpalDevice::GetBaseComId() const {
  const Byte* data = nullptr;
  if (ssc_code_ == feature::kEnterprise) data = enterprise_.data();
  if (ssc_code_ == feature::kOpalV1) data = opal_v1_.data();
  if (ssc_code_ == feature::kOpalV2) data = opal_v2_.data();
  // The base ComID is the first two bytes of the SSC descriptor, read big-endian. It is 0 when no
  // SSC was seen.
  return data == nullptr ? 0 : static_cast<std::uint16_t>(load_be(data, 2));
}

bool CVornaOpalDevice::IsLocked() const {
  constexpr Byte kEnabledAndLocked = feature::kLockingEnabled | feature::kLocked;
  // Locked only when an SSC was found and both the LockingEnabled and Locked bits are set.
  return is_ssc(ssc_code_) && (locking_[0] & kEnabledAndLocked) == kEnabledAndLocked;
}

os::DWord CVornaOpalDevice::exchange(std::span<Byte> buffer, std::uint16_t com_id) {
  os::DWord error = invoker_.SecuritySend(block_id_, buffer, kProtocolTcg, com_id);
  if (error != os::err::kSuccess) return error;
  os::clock().sleep(kAnswerDelay);
  // Clears the sent frame so its bytes cannot be read as part of the answer.
  std::fill(buffer.begin(), buffer.end(), Byte{0});
  return invoker_.SecurityReceive(block_id_, buffer, kProtocolTcg, com_id);
}

os::DWord CVornaOpalDevice::StartSession(std::uint32_t& tper_session, std::uint32_t host_session,
                                         std::uint32_t sp_index, bool write,
                                         std::string_view password) {
  const std::uint16_t com_id = GetBaseComId();
  CCmdStartSession call(com_id);
  // If hashing fails, nothing reaches the drive.
  if (call.SetArgs(host_session, sp_index, kAdmin1Index, write, password, *hasher_) != 0) {
    spdlog::error("StartSession not sent: the key could not be hashed");
    return os::err::kInternalError;
  }
  std::vector<Byte> buffer(kTransferSize, 0);
  call.BuildComPacket(buffer);
  // Done step by step instead of through exchange, because a failed receive here also needs a
  // ResetComId.
  os::DWord error = invoker_.SecuritySend(block_id_, buffer, kProtocolTcg, com_id);
  if (error != os::err::kSuccess) {
    tper_session = 0;
    return error;
  }
  os::clock().sleep(kAnswerDelay);
  std::fill(buffer.begin(), buffer.end(), Byte{0});
  error = invoker_.SecurityReceive(block_id_, buffer, kProtocolTcg, com_id);
  if (error != os::err::kSuccess) {
    // The drive took the call and may have opened the session.
    tper_session = 0;
    ResetComId(com_id);
    return error;
  }
  COpalSessionResp answer;
  const bool decoded = answer.Parse(buffer) != 0;
  last_status_ = answer.Status();
  // The session number is looked for only on success, matched against host_session.
  const auto session =
      last_status_ == status::kSuccess ? answer.GetSessionNumber(host_session) : std::nullopt;
  // The drive may hold a session the answer does not name (an answer that
  // cannot be read, or a number that cannot): close it rather than leave it
  // open.
  if (!decoded || (last_status_ == status::kSuccess && !session)) {
    spdlog::error("StartSession: the answer cannot be read; resetting ComID {:#06x}", com_id);
    ResetComId(com_id);
  }
  // A refused session still returns success, with tper_session left unchanged; callers must check
  // last_status(), as UnlockGlobalRange does.
  if (last_status_ == status::kSuccess) {
    if (!session) return os::err::kInvalidData;
    tper_session = *session;
  }
  return os::err::kSuccess;
}

os::DWord CVornaOpalDevice::ResetComId(std::uint16_t com_id) {
  std::vector<Byte> buffer(kComIdTransferSize, 0);
  // The STACK_RESET request is the ComID and the request code in a ComID-management buffer.
  put_be<StackReset::ComId>(std::span(buffer), com_id);
  put_be<StackReset::RequestCode>(std::span(buffer), StackReset::kRequestCode);
  os::DWord error =
      invoker_.SecuritySend(block_id_, buffer, kProtocolComIdManagement, com_id);
  if (error != os::err::kSuccess) return error;
  os::clock().sleep(kAnswerDelay);
  std::fill(buffer.begin(), buffer.end(), Byte{0});
  error = invoker_.SecurityReceive(block_id_, buffer, kProtocolComIdManagement, com_id);
  if (error == os::err::kSuccess &&
      get_be<StackReset::Outcome, std::uint32_t>(std::span<const Byte>(buffer)) != 0) {
    spdlog::error("StackReset of ComID {:#06x} failed", com_id);
  }
  return error;
}

os::DWord CVornaOpalDevice::UnlockGlobalRange(std::string_view password) {
  std::uint32_t tper_session = 0;
  os::DWord result = StartSession(tper_session, kHostSession, kLockingSpIndex, true, password);
  if (result != os::err::kSuccess) return result;
  // Maps the drive's refusal of the session to 1380.
  if (last_status_ != status::kSuccess) return os::err::kLogonTypeNotGranted;

  const std::uint16_t com_id = GetBaseComId();
  CLockGlobalRange call(kHostSession, tper_session, com_id);
  call.SetArgs(0, 0);
  std::vector<Byte> buffer(kTransferSize, 0);
  call.BuildComPacket(buffer);
  result = exchange(buffer, com_id);
  if (result == os::err::kSuccess) {
    // Reads the Set's status from the answer left in the buffer.
    last_status_ = COpalMethodResp(buffer).Status();
    if (last_status_ != status::kSuccess) result = os::err::kInternalError;
  }
  // The session is ended whether the Set worked or not. EndSession's own failures are ignored, so
  // the Set's result is what comes back.
  EndSession(kHostSession, tper_session);
  return result;
}

void CVornaOpalDevice::EndSession(std::uint32_t host_session, std::uint32_t tper_session) {
  const std::uint16_t com_id = GetBaseComId();
  CCmdEndSession call(host_session, tper_session, com_id);
  std::vector<Byte> buffer(kTransferSize, 0);
  call.BuildComPacket(buffer);
  exchange(buffer, com_id);
}

}  // namespace vorna::opal
