// The texts of the GPU seam's result numbers, where no library gives its own.
#pragma once

#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::gpu_rt {

const char* runtime_error_text(Error error);
const char* nvml_result_text(NvmlReturn result);

}  // namespace vorna::gpu_rt
