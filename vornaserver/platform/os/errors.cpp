/*
 * Keeps one last Windows error per thread; every thread starts at kSuccess.
 */
#include "vornaserver/platform/os/errors.h"

namespace vorna::os {
namespace {
thread_local DWord last_error = err::kSuccess;
}

DWord get_last_error() { return last_error; }
void set_last_error(DWord error) { last_error = error; }

}  // namespace vorna::os
