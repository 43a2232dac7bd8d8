/*
 * Keeps one process-wide GpuApi pointer: install swaps it atomically and returns the old one, and
 * api aborts while it is null.
 */
#include "vornaserver/gpu/rt/gpu_api.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vorna::gpu_rt {
namespace {
std::atomic<GpuApi*> current{nullptr};
}  // namespace

GpuApi* install(GpuApi* api) { return current.exchange(api); }

bool installed() { return current.load() != nullptr; }

GpuApi& api() {
  GpuApi* gpu = current.load();
  if (gpu == nullptr) {
    std::fprintf(stderr, "GPU seam used before a machine was installed\n");
    std::abort();
  }
  return *gpu;
}

}  // namespace vorna::gpu_rt
