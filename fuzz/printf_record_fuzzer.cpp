// Feeds arbitrary bytes, as a corrupt printf ring of the GPU code could hold
// them, to the host's record formatter: one record, its format offset where
// the record says. Beside the sanitizers' findings it checks that a record
// never gives more than one bounded line.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "vornaserver/gpu/printf_format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorna::PrintfRecordCopy record{};
  std::memcpy(record.data(), data, size < vorna::kPrintfRecordSize ? size : vorna::kPrintfRecordSize);
  // As the reader takes it: a format offset of 0 or past the record is never formatted.
  const std::uint32_t format_offset = record[2] | (record[3] << 8);
  if (format_offset == 0 || format_offset >= vorna::kPrintfRecordSize) return 0;
  std::string line;
  vorna::format_device_printf(record, format_offset, line);
  if (line.size() > vorna::kMaxPrintfLine) __builtin_trap();
  return 0;
}
