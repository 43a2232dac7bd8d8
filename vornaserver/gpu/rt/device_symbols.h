// The device globals and kernels of the GPU code that host code names, by
// enum. Host sources never spell a device name: the seam maps each enum to
// the real symbol (real GPU) or to its own storage (simulated GPU).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vornaserver/gpu/rt/gpu_codes.h"

namespace vorna::gpu_rt {

enum class DevSymbol : int {
  dma_pool,
  addr_offs,
  kern_paddr_tbls,
  gpu_paddr_tbls,
  nvme_qps,
  bar1_paddr_base,
  bar1_gaddr_base,
  bar1_page_nr,
  bar1_paddr_tbl,
  bar1_gaddr_pdprp,
  bar1_gaddr_pdp2p,
  bar1_gaddr_end,
  bar1_gaddr_tbl,
  bar1_counter_pages,
  globalPrintfBuffer,
  printfBufferLength,
  printfBufferPtr,
  cc_event_nr,
  cc_event_list,
  raid_pool_used,
  raid_cmd_pool,
  pjob_pool,
  ipc,
  KHz,
  IPC_Poll_Interval,
  glb_gf8pow2_tbl,
  glb_gf8log2_tbl,
  kCount
};

struct SymbolInfo {
  std::string_view name;
  std::size_t size;
  bool constant_memory;
};

inline constexpr std::size_t kSymbolCount = static_cast<std::size_t>(DevSymbol::kCount);

inline constexpr std::array<SymbolInfo, kSymbolCount> kSymbols = {{
    {"dma_pool", 4264, false},
    {"addr_offs", 4096, false},
    {"kern_paddr_tbls", 1024, false},
    {"gpu_paddr_tbls", 1024, false},
    {"nvme_qps", 331776, false},
    {"bar1_paddr_base", 8, false},
    {"bar1_gaddr_base", 8, false},
    {"bar1_page_nr", 8, false},
    {"bar1_paddr_tbl", 8, false},
    {"bar1_gaddr_pdprp", 8, false},
    {"bar1_gaddr_pdp2p", 8, false},
    {"bar1_gaddr_end", 8, false},
    {"bar1_gaddr_tbl", 32768, false},
    {"bar1_counter_pages", 24, false},
    {"globalPrintfBuffer", 8, true},
    {"printfBufferLength", 4, true},
    {"printfBufferPtr", 8, false},
    {"cc_event_nr", 4, false},
    {"cc_event_list", 65536, false},
    {"raid_pool_used", 4, false},
    {"raid_cmd_pool", 4210688, false},
    {"pjob_pool", 136314904, false},
    {"ipc", 8, false},
    {"KHz", 8, false},
    {"IPC_Poll_Interval", 8, false},
    {"glb_gf8pow2_tbl", 2048, false},
    {"glb_gf8log2_tbl", 1024, false},
}};

constexpr const SymbolInfo& symbol_info(DevSymbol s) {
  return kSymbols[static_cast<std::size_t>(s)];
}

enum class DevKernel : int {
  gpu_nvme_main,
  gpu_k2,
  f78,
  f79,
  f80,
  f81,
  read_ptr,
  set_dbl,
  kCount
};

// How a kernel parameter is passed: a 32-bit signed or unsigned integer, or a
// device address.
enum class ParamKind : std::uint8_t { kI32, kU32, kPtr };

struct KernelInfo {
  std::string_view name;
  int param_count;
  std::array<ParamKind, 2> params;
  // The most threads per block the code is built for; 0 when the kernel sets
  // no limit of its own (the device's 1024 then applies).
  int launch_limit;
};

inline constexpr std::size_t kKernelCount = static_cast<std::size_t>(DevKernel::kCount);
inline constexpr int kMaxThreadsPerBlock = 1024;

inline constexpr std::array<KernelInfo, kKernelCount> kKernels = {{
    {"gpu_nvme_main", 1, {ParamKind::kI32, ParamKind::kI32}, 384},
    {"gpu_k2", 1, {ParamKind::kI32, ParamKind::kI32}, 1024},
    {"f78", 2, {ParamKind::kPtr, ParamKind::kI32}, 512},
    {"f79", 2, {ParamKind::kI32, ParamKind::kI32}, 0},
    {"f80", 0, {ParamKind::kI32, ParamKind::kI32}, 512},
    {"f81", 0, {ParamKind::kI32, ParamKind::kI32}, 512},
    {"read_ptr", 2, {ParamKind::kPtr, ParamKind::kPtr}, 0},
    {"set_dbl", 2, {ParamKind::kPtr, ParamKind::kU32}, 0},
}};

constexpr const KernelInfo& kernel_info(DevKernel k) {
  return kKernels[static_cast<std::size_t>(k)];
}

constexpr int max_threads_per_block(DevKernel k) {
  const int limit = kernel_info(k).launch_limit;
  return limit == 0 ? kMaxThreadsPerBlock : limit;
}

// The arguments of one launch, each held in 64 bits; the kernel's parameter
// kinds say how each is passed. Built only through the makers below, so the
// count and kinds always fit the kernel.
class KernelArgs {
 public:
  DevKernel kernel() const { return kernel_; }
  std::uint64_t value(int i) const { return values_[static_cast<std::size_t>(i)]; }
  std::int32_t i32(int i) const { return static_cast<std::int32_t>(values_[static_cast<std::size_t>(i)]); }
  std::uint32_t u32(int i) const { return static_cast<std::uint32_t>(values_[static_cast<std::size_t>(i)]); }

  static KernelArgs gpu_nvme_main(std::int32_t queue_limit) {
    return {DevKernel::gpu_nvme_main, from_i32(queue_limit), 0};
  }
  static KernelArgs gpu_k2(std::int32_t cpu_count) {
    return {DevKernel::gpu_k2, from_i32(cpu_count), 0};
  }
  static KernelArgs f78(DevicePtr ipc_page, std::int32_t cpu_count) {
    return {DevKernel::f78, ipc_page, from_i32(cpu_count)};
  }
  static KernelArgs f79(std::int32_t queue_limit, std::int32_t primary_block_count) {
    return {DevKernel::f79, from_i32(queue_limit), from_i32(primary_block_count)};
  }
  static KernelArgs f80() { return {DevKernel::f80, 0, 0}; }
  static KernelArgs f81() { return {DevKernel::f81, 0, 0}; }
  static KernelArgs read_ptr(DevicePtr from, DevicePtr to) { return {DevKernel::read_ptr, from, to}; }
  static KernelArgs set_dbl(DevicePtr doorbell, std::uint32_t value) {
    return {DevKernel::set_dbl, doorbell, value};
  }

 private:
  KernelArgs(DevKernel k, std::uint64_t a, std::uint64_t b) : kernel_(k), values_{a, b} {}
  static std::uint64_t from_i32(std::int32_t v) { return static_cast<std::uint32_t>(v); }

  DevKernel kernel_;
  std::array<std::uint64_t, 2> values_;
};

}  // namespace vorna::gpu_rt
