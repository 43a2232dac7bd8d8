/*
 * Looks up driver request codes in the kRequests table, checks a request's input payload and
 * output size against that entry or against the lengths inside the request's own record, and
 * builds or parses the service-request envelope. parse gives the code and payload that
 * find_request and sizes_match then take, and build writes the same byte layout that parse reads.
 */
#include "vornaserver/platform/driver_requests.h"

#include <algorithm>

namespace vorna::driver {

using namespace layout;

// A linear scan over the table; if a code appeared twice, the first entry would win.
const RequestSpec* find_request(DWord code) {
  const auto* it = std::find_if(kRequests.begin(), kRequests.end(),
                                [&](const RequestSpec& r) { return r.code == code; });
  // The pointer refers into the constexpr table, so it stays valid for the whole program.
  return it == kRequests.end() ? nullptr : &*it;
}

bool sizes_match(const RequestSpec& spec, std::span<const Byte> payload, DWord out_size) {
  switch (spec.sizing) {
    case Sizing::kFixed:
      return payload.size() == spec.in_size && out_size == spec.out_size;
    case Sizing::kSecuritySend: {
      // The length check comes before get reads PayloadLength, so a short payload is never read
      // past its end.
      if (out_size != 0 || payload.size() < SecuritySendRecord::kHeaderSize) return false;
      const auto n = get<SecuritySendRecord::PayloadLength, std::uint32_t>(payload);
      // With a PayloadLength of 100, the input must be exactly header + 100 + trailer bytes;
      // widening n to size_t keeps the sum from wrapping.
      return payload.size() == SecuritySendRecord::kHeaderSize + std::size_t{n} +
                                   SecuritySendRecord::kTrailerSize;
    }
    case Sizing::kSecurityReceive:
      // The output size is not checked, so the caller's buffer may have any length.
      return payload.size() == SecurityReceiveRecord::kSize;
    case Sizing::kInternalIo: {
      if (payload.size() < InternalIoHeader::kSize) return false;
      const auto header =
          InternalIoHeader::decode(payload.first<InternalIoHeader::kSize>());
      // A write carries exactly length bytes after the header and has no output; a read carries
      // only the header and expects length output bytes; any other direction allows neither.
      switch (header.direction) {
        case InternalIoHeader::kWrite:
          return out_size == 0 && payload.size() - InternalIoHeader::kSize == header.length;
        case InternalIoHeader::kRead:
          return payload.size() == InternalIoHeader::kSize && out_size == header.length;
        default:
          return payload.size() == InternalIoHeader::kSize && out_size == 0;
      }
    }
  }
  // Reached only for a Sizing value outside the enumerators handled above.
  return false;
}

std::vector<Byte> Envelope::build(DWord code, std::span<const Byte> payload) {
  // Zero-filled, so the trailing word is already zero.
  std::vector<Byte> bytes(payload.size() + kOverhead, 0);
  put<TotalLength>(bytes, static_cast<std::uint32_t>(bytes.size()));
  put<Code>(bytes, code);
  put<PayloadLength>(bytes, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), bytes.begin() + kHeaderSize);
  return bytes;
}

std::optional<Envelope> Envelope::parse(std::span<const Byte> bytes) {
  // Checked before any field is read, because a smaller buffer cannot hold both the header and the
  // trailer.
  if (bytes.size() < kOverhead) return std::nullopt;
  const auto total = get<TotalLength, std::uint32_t>(bytes);
  const auto n = get<PayloadLength, std::uint32_t>(bytes);
  // Both length fields must agree with the buffer, so a 20-byte buffer needs a total of 20 and a
  // payload length of 4.
  if (total != bytes.size() || std::size_t{n} + kOverhead != bytes.size()) return std::nullopt;
  if (load_le(bytes.data() + kHeaderSize + n, kTrailerSize) != 0) return std::nullopt;
  // The payload is a view into `bytes`, so `bytes` must outlive the returned Envelope.
  return Envelope{get<Code, std::uint32_t>(bytes), bytes.subspan(kHeaderSize, n)};
}

}  // namespace vorna::driver
