#include "vornaserver/gpu/device/flush_dma.h"

__device__ void f7() {
  __syncwarp();
  __threadfence_block();
  __threadfence_system();
}
