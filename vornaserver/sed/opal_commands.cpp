/*
 * Builds TCG method calls and frames each one into a ComPacket. A subclass constructor picks the
 * invoked object and method by their index in the UID tables. SetArgs resets the payload, calls
 * SetTarget to write those UIDs, then appends the arguments. BuildComPacket gets the body length
 * from PayloadSize, writes the big-endian header fields, the encoded payload and the zero padding,
 * and records pad_count_ and total_length_. CCmdEndSession overrides the payload hooks so that it
 * sends a single token with no padding.
 */
#include "vornaserver/sed/opal_commands.h"

#include <algorithm>
#include <array>

#include "vornaserver/sed/opal_host_challenge.h"

namespace vorna::opal {
namespace {

// Argument names of StartSession and of the Locking table's columns.
constexpr std::uint8_t kHostChallengeName = 0;
constexpr std::uint8_t kHostSigningAuthorityName = 3;
constexpr std::uint8_t kValuesName = 1;
// Inside the Values list of a Set, these two names pick the ReadLocked and WriteLocked columns.
constexpr std::uint8_t kReadLockedName = 7;
constexpr std::uint8_t kWriteLockedName = 8;

// Wraps a value in a pair named by a one-byte atom. StartSession's optional arguments and the
// Set's columns both use this form.
COpalNamePair named(std::uint8_t name, const COpalData& value) {
  return COpalNamePair(COpalDataAtom(name), value);
}

}  // namespace

std::uint64_t COpalCommand::EncodePadding(std::span<Byte> out) const {
  // With too little room it writes nothing and returns 0. BuildComPacket checks the total size
  // before it gets here.
  if (out.size() < pad_count_) return 0;
  std::fill_n(out.begin(), pad_count_, Byte{0});
  return pad_count_;
}

std::uint32_t COpalCommand::BuildComPacket(std::span<Byte> out) {
  const std::uint64_t length = PayloadSize();
  const std::uint64_t total = Frame::total_size(length);
  // The size check comes before any write, so a buffer that is too small is left untouched.
  if (total > out.size()) return 0;
  const std::uint32_t packet_length = Frame::packet_length(length);
  // The padding is whatever the Packet's length holds beyond the SubPacket header and the payload.
  pad_count_ = static_cast<std::uint32_t>(packet_length - Frame::kSubHeaderSize - length);
  total_length_ = static_cast<std::uint32_t>(total);
  std::fill_n(out.begin(), Frame::kPayloadOffset, Byte{0});
  put_be<Frame::ComId>(out, com_id_);
  // The ComPacket length counts the Packet header as well as the Packet's body.
  put_be<Frame::ComLength>(out, packet_length + static_cast<std::uint32_t>(Frame::kPacketHeaderSize));
  put_be<Frame::TperSession>(out, tper_session_);
  put_be<Frame::HostSession>(out, host_session_);
  put_be<Frame::PacketLength>(out, packet_length);
  put_be<Frame::SubLength>(out, static_cast<std::uint32_t>(length));
  const auto body = out.subspan(Frame::kPayloadOffset);
  const std::uint64_t written = EncodePayload(body);
  // The padding starts right after the payload bytes actually written.
  EncodePadding(body.subspan(written));
  return total_length_;
}

void COpalCommand::SetTarget() {
  payload_.invoking_uid.SetUid(GetObjectUid(object_index_));
  payload_.method_uid.SetUid(GetMethodUid(method_index_));
}

CCmdStartSession::CCmdStartSession(std::uint16_t com_id) : COpalCommand(0, 0, com_id) {
  object_index_ = kSmuidIndex;
  method_index_ = kStartSessionIndex;
}

int CCmdStartSession::SetArgs(std::uint32_t host_session, std::uint32_t sp_index,
                              std::uint32_t authority_index, bool write, std::string_view password,
                              const COpalPwdHash& hasher) {
  // Resetting first stops a repeated SetArgs from adding to the earlier arguments. The reset also
  // clears the target, so SetTarget must run after it.
  payload_.Reset();
  SetTarget();
  COpalDataAtom hsn;
  hsn.SetUint4(host_session);
  payload_.args.AppendCopy(hsn);
  payload_.args.AppendCopy(COpalDataAtom(GetObjectUid(sp_index)));
  payload_.args.AppendCopy(COpalDataAtom(static_cast<std::uint8_t>(write ? 1 : 0)));
  // An empty password sends no HostChallenge, but the signing authority is still named.
  if (!password.empty()) {
    std::array<Byte, kChallengeSize> challenge{};
    const int hashed = hasher.HashPassword(
        reinterpret_cast<const Byte*>(password.data()), static_cast<std::uint32_t>(password.size()),
        kChallengeIterations, kChallengeSalt.data(), kChallengeSalt.size(), challenge.data(),
        challenge.size());
    if (hashed != 0) {
      // Clears the half-built payload so it cannot be framed and sent.
      payload_.Reset();
      return hashed;
    }
    payload_.args.AppendCopy(named(kHostChallengeName, COpalDataAtom(std::span<const Byte>(challenge))));
    // Wipes the local challenge buffer once it has been appended.
    std::fill(challenge.begin(), challenge.end(), Byte{0});
  }
  payload_.args.AppendCopy(named(kHostSigningAuthorityName, COpalDataAtom(GetObjectUid(authority_index))));
  return 0;
}

CLockGlobalRange::CLockGlobalRange(std::uint32_t host_session, std::uint32_t tper_session,
                                   std::uint16_t com_id)
    : COpalCommand(host_session, tper_session, com_id) {
  object_index_ = kGlobalRangeIndex;
  method_index_ = kSetIndex;
}

void CLockGlobalRange::SetArgs(std::uint8_t read_locked, std::uint8_t write_locked) {
  payload_.Reset();
  SetTarget();
  COpalList values;
  values.AppendCopy(named(kReadLockedName, COpalDataAtom(read_locked)));
  values.AppendCopy(named(kWriteLockedName, COpalDataAtom(write_locked)));
  // Values holds a list of column pairs; SetArgs(0, 0) clears both locks.
  payload_.args.AppendCopy(named(kValuesName, values));
}

std::uint64_t CCmdEndSession::EncodePayload(std::span<Byte> out) const {
  // EndOfSession needs one byte, so an empty buffer gets nothing.
  if (out.empty()) return 0;
  out[0] = token::kEndOfSession;
  return 1;
}

}  // namespace vorna::opal
