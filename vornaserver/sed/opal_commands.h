// The method calls the client sends, each ready to be framed into one
// ComPacket with one Packet and one Data SubPacket.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "vornaserver/sed/opal_pwd_hash.h"
#include "vornaserver/sed/opal_tokens.h"

namespace vorna::opal {

class COpalCommand {
 public:
  COpalCommand(std::uint32_t host_session, std::uint32_t tper_session, std::uint16_t com_id)
      : com_id_(com_id), host_session_(host_session), tper_session_(tper_session) {}
  virtual ~COpalCommand() = default;

  virtual std::uint64_t EncodePayload(std::span<Byte> out) const { return payload_.Encode(out); }
  // Writes the padding's zero bytes; their number.
  virtual std::uint64_t EncodePadding(std::span<Byte> out) const;
  virtual std::uint64_t PayloadSize() const { return payload_.EncodedSize(); }

  // Frames the call into `out`; the bytes written, or 0 (nothing written)
  // when the whole ComPacket does not fit.
  std::uint32_t BuildComPacket(std::span<Byte> out);

  std::uint32_t pad_count() const { return pad_count_; }
  std::uint32_t total_length() const { return total_length_; }
  const COpalCmdPayload& payload() const { return payload_; }

 protected:
  // Names the invoked object and method from the UID tables.
  void SetTarget();

  COpalCmdPayload payload_;
  std::uint32_t object_index_ = 0;
  std::uint32_t method_index_ = kStartSessionIndex;

 private:
  std::uint32_t pad_count_ = 0;
  std::uint32_t total_length_ = 0;
  std::uint16_t com_id_;
  std::uint32_t host_session_;
  std::uint32_t tper_session_;
};

class CCmdStartSession final : public COpalCommand {
 public:
  explicit CCmdStartSession(std::uint16_t com_id);
  // Fills the arguments; with a password, its hash is the HostChallenge.
  // 0, or the hasher's failure (-1), in which case the call must not be sent:
  // a wrong challenge would spend one of the authority's limited tries.
  int SetArgs(std::uint32_t host_session, std::uint32_t sp_index, std::uint32_t authority_index,
              bool write, std::string_view password, const COpalPwdHash& hasher);
};

class CLockGlobalRange final : public COpalCommand {
 public:
  CLockGlobalRange(std::uint32_t host_session, std::uint32_t tper_session, std::uint16_t com_id);
  void SetArgs(std::uint8_t read_locked, std::uint8_t write_locked);
};

// EndOfSession: a single token instead of a method call.
class CCmdEndSession final : public COpalCommand {
 public:
  using COpalCommand::COpalCommand;
  std::uint64_t EncodePayload(std::span<Byte> out) const override;
  std::uint64_t EncodePadding(std::span<Byte>) const override { return 0; }
  std::uint64_t PayloadSize() const override { return 1; }
};

}  // namespace vorna::opal
