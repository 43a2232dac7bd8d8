/*
 * Takes apart a drive's answer frame and reads its payload either as a session manager call or as
 * a method's result list and status. The base Parse checks the ComPacket, Packet and SubPacket
 * lengths from the outside in, each against the room its enclosing level leaves. Only then does it
 * copy the frame, and payload() views that copy. Each subclass resets its decoded state, runs the
 * base Parse and decodes from payload(), resetting again on any refusal so that Status() answers
 * FAIL.
 */
#include "vornaserver/sed/opal_response.h"

#include <spdlog/spdlog.h>

namespace vorna::opal {
namespace {

void refuse(const char* what, std::uint64_t length, std::uint64_t room) {
  spdlog::error("Opal answer refused: {} length {} does not fit the {} bytes it may span", what,
                length, room);
}

}  // namespace

std::uint64_t COpalResponse::Parse(std::span<const Byte> buffer) {
  copy_.clear();
  total_ = 0;
  payload_length_ = 0;
  if (buffer.size() < Frame::kPayloadOffset) {
    refuse("frame", buffer.size(), Frame::kPayloadOffset);
    return 0;
  }
  const auto com_length = get_be<Frame::ComLength, std::uint32_t>(buffer);
  const std::uint64_t total = std::uint64_t{com_length} + Frame::kComHeaderSize;
  // Example: a com_length of 36 gives a total of 56, the smallest frame that holds all three
  // headers; this lower bound also keeps the subtraction below from wrapping.
  if (total > buffer.size() || total < Frame::kPayloadOffset) {
    refuse("ComPacket", com_length, buffer.size() - Frame::kComHeaderSize);
    return 0;
  }
  const auto packet_length = get_be<Frame::PacketLength, std::uint32_t>(buffer);
  const std::uint64_t packet_room = com_length - Frame::kPacketHeaderSize;
  if (packet_length > packet_room) {
    refuse("Packet", packet_length, packet_room);
    return 0;
  }
  const auto sub_length = get_be<Frame::SubLength, std::uint32_t>(buffer);
  // Checking packet_length first keeps the subtraction from wrapping. Once this check passes, 56
  // plus sub_length is at most com_length plus 20, the size of the copy, so payload() stays inside
  // it.
  if (packet_length < Frame::kSubHeaderSize || sub_length > packet_length - Frame::kSubHeaderSize) {
    refuse("SubPacket", sub_length, packet_length < Frame::kSubHeaderSize ? 0 : packet_length - Frame::kSubHeaderSize);
    return 0;
  }
  copy_.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(total));
  total_ = total;
  payload_length_ = sub_length;
  return Frame::kPayloadOffset;
}

std::span<const Byte> COpalResponse::payload() const {
  if (copy_.empty()) return {};
  return std::span(copy_).subspan(Frame::kPayloadOffset, payload_length_);
}

std::uint64_t COpalSessionResp::Parse(std::span<const Byte> buffer) {
  // The status list is reset separately because COpalCmdPayload::Reset leaves it alone.
  payload_.Reset();
  payload_.status_list.Reset();
  if (COpalResponse::Parse(buffer) == 0) return 0;
  const std::uint64_t used = payload_.Decode(payload());
  if (used == 0) {
    payload_.Reset();
    payload_.status_list.Reset();
    spdlog::error("Opal answer refused: the session answer is not a readable method call");
    return 0;
  }
  return Frame::kPayloadOffset + used;
}

std::optional<std::uint32_t> COpalSessionResp::GetSessionNumber(std::uint32_t host_session) const {
  const COpalList args = payload_.args;
  std::uint32_t session = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto* a = dynamic_cast<const COpalDataAtom*>(&args.at(i));
    std::uint32_t value = 0;
    if (a != nullptr) {
      const std::uint16_t h = a->header();
      // A one-byte value, whether a tiny atom that was read in or an 0xA1 byte string, is taken
      // from its only data byte.
      if (h == 0x81 || h == 0xA1) {
        value = a->data()[0];
      } else if (h >= 0x82 && h <= 0x84) {
        value = static_cast<std::uint32_t>(a->integer());
      } else if (h == 0x88) {
        value = static_cast<std::uint32_t>(a->integer() & 0xFFFFFFFFu);
      } else if (h >= 0x89 && h <= 0xA0) {
        spdlog::error("Unsupported ATOM type!!!");
        return std::nullopt;
      }
    }
    // Every value unlike host_session replaces the earlier pick, so the last one wins; lists,
    // named values and unlisted headers count as 0. Example: arguments 5 and 0x1001 with
    // host_session 5 give 0x1001.
    if (value != host_session) session = value;
  }
  return session;
}

std::uint64_t COpalMethodResp::Parse(std::span<const Byte> buffer) {
  result_.Reset();
  status_.Reset();
  if (COpalResponse::Parse(buffer) == 0) return 0;
  const std::span<const Byte> in = payload();
  const std::uint64_t used = result_.Decode(in);
  // The result list must be followed by EndOfData inside the payload; the used < in.size() test
  // also guards the in[used] read.
  if (used == 0 || used >= in.size() || in[used] != token::kEndOfData) {
    result_.Reset();
    spdlog::error("Opal answer refused: no result list closed by EndOfData");
    return 0;
  }
  const std::uint64_t status = status_.Decode(in.subspan(used + 1));
  if (status == 0) {
    spdlog::error("Opal answer refused: no readable status list");
    return 0;
  }
  // The bytes consumed from the start of the frame: the headers, the result list, the EndOfData
  // byte and the status list.
  return Frame::kPayloadOffset + used + 1 + status;
}

}  // namespace vorna::opal
