/*
 * Default bodies for the optional HandleIo calls: each sets kInvalidFunction as the last error and
 * returns false, so a machine overrides only what it supports.
 */
#include "vornaserver/platform/os/handle_io.h"

#include "vornaserver/platform/os/errors.h"

namespace vorna::os {

bool HandleIo::move_file_ex(std::string_view, std::string_view, DWord) {
  set_last_error(err::kInvalidFunction);
  return false;
}

bool HandleIo::delete_file(std::string_view) {
  set_last_error(err::kInvalidFunction);
  return false;
}

bool HandleIo::get_numa_node_number(Handle, std::uint16_t*) {
  set_last_error(err::kInvalidFunction);
  return false;
}

}  // namespace vorna::os
