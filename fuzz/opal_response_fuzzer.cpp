// Feeds arbitrary bytes, as a drive could answer them, to the answer readers
// and the token decoders. Beside the sanitizers' findings it checks that
// whatever was read encodes back to exactly its encoded size.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vornaserver/sed/opal_response.h"

namespace {

using namespace vorna::opal;

void check_encoding(const COpalData& d) {
  std::vector<Byte> out(d.EncodedSize());
  if (d.Encode(out) != out.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The client never receives more than one transfer buffer.
  if (size > kTransferSize) return 0;
  const std::vector<Byte> bytes(data, data + size);

  const COpalSessionResp session(bytes);
  (void)session.Status();
  (void)session.GetSessionNumber(257);
  check_encoding(session.payload_call());

  const COpalMethodResp method(bytes);
  (void)method.Status();
  check_encoding(method.result());

  // The decoders on their own, from the first byte.
  COpalList list;
  if (list.Decode(bytes) != 0) check_encoding(list);
  COpalCmdPayload call;
  if (call.Decode(bytes) != 0) check_encoding(call);
  return 0;
}
