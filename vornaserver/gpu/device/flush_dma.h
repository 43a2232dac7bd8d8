// f7: makes what a warp wrote visible before it goes on: a barrier of the
// whole warp, then a block-level and a system-level memory fence.
#pragma once

__device__ void f7();
