/*
 * Reads the processor brand text from the three extended CPUID leaves on x86 builds; other builds,
 * or a leaf that fails, give an empty string.
 */
#include <cstring>
#include <string>

#include "vornaserver/platform/sysinfo.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vorna {

std::string get_cpu_brand() {
  // The 49th byte stays zero, which ends the text even when all 48 brand bytes are used.
  char brand[49] = {};
#if defined(__x86_64__) || defined(__i386__)
  unsigned registers[12] = {};
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned* r = registers + 4 * leaf;
    if (__get_cpuid(0x80000002u + leaf, &r[0], &r[1], &r[2], &r[3]) == 0) return {};
  }
  std::memcpy(brand, registers, 48);
#endif
  return std::string(brand);  // up to the first NUL byte
}

}  // namespace vorna
