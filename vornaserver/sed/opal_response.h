// Readers of a drive's answer: the frame taken apart, then the payload read
// as a session manager's call (the answer to StartSession) or as a method's
// result list and status.
//
// Every length the drive sends is checked against what was received before
// it is used; an answer that fails a check is refused with a log, and its
// status stays FAIL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vornaserver/sed/opal_tokens.h"

namespace vorna::opal {

class COpalResponse {
 public:
  virtual ~COpalResponse() = default;
  // Copies the frame out of `buffer` (the bytes received); the payload's
  // offset, or 0 when the frame is refused.
  virtual std::uint64_t Parse(std::span<const Byte> buffer);
  virtual std::uint32_t Status() const = 0;

 protected:
  // The payload inside the copy: the SubPacket's bytes without padding.
  std::span<const Byte> payload() const;

 private:
  std::vector<Byte> copy_;
  std::uint64_t total_ = 0;
  std::uint32_t payload_length_ = 0;
};

class COpalSessionResp : public COpalResponse {
 public:
  COpalSessionResp() = default;
  explicit COpalSessionResp(std::span<const Byte> buffer) { Parse(buffer); }

  std::uint64_t Parse(std::span<const Byte> buffer) override;
  std::uint32_t Status() const override { return payload_.status_list.status(); }
  // The TPer session number of a SyncSession answer: the last argument whose
  // value is not the host's own number (0 when there is none); nullopt, after
  // logging, when an argument is of a kind that cannot be read as a number.
  std::optional<std::uint32_t> GetSessionNumber(std::uint32_t host_session) const;

  const COpalCmdPayload& payload_call() const { return payload_; }

 private:
  COpalCmdPayload payload_;
};

class COpalMethodResp : public COpalResponse {
 public:
  COpalMethodResp() = default;
  explicit COpalMethodResp(std::span<const Byte> buffer) { Parse(buffer); }

  std::uint64_t Parse(std::span<const Byte> buffer) override;
  std::uint32_t Status() const override { return status_.status(); }
  const COpalList& result() const { return result_; }

 private:
  COpalList result_;
  COpalMethodStatus status_;
};

}  // namespace vorna::opal
