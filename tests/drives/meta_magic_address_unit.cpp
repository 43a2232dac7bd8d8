// The unit that comes first on meta_magic_link_test's link line: it only
// takes the address of the magic, so that the linker keeps this unit's copy
// of every object the header defines.
#include "vornaserver/drives/meta_header.h"

namespace vorna::test {

const void* meta_magic_address_elsewhere() { return &kMetaMagic; }

}  // namespace vorna::test
