#include "vornaserver/gpu/engine/parity_cpu.h"

#include "vornaserver/gpu/engine/parity.h"

// The vector word passes by value between inlined functions only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace vorna::engine {
namespace {

static_assert(sizeof(GfVector) == kCpuWordBytes);

WordRange cpu_range(std::size_t bytes) { return whole_block(bytes, sizeof(GfVector)); }

}  // namespace

// One clone per vector width; the loader picks the widest the CPU runs.
// Under ThreadSanitizer the loader would run the instrumented chooser before
// the sanitizer's runtime exists and crash, so that build keeps one version.
#if defined(__SANITIZE_THREAD__)
#define VORNA_CPU_CLONES
#else
#define VORNA_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif

VORNA_CPU_CLONES
void cpu_gen_pq(const std::uint8_t* const* data, int d, std::uint8_t* p, std::uint8_t* q,
                std::size_t bytes) {
  gen_pq<GfVector>(data, d, p, q, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_xor_blocks(const std::uint8_t* const* blocks, int count, std::uint8_t* out,
                    std::size_t bytes) {
  xor_blocks<GfVector>(blocks, count, out, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_rebuild_raid6(std::uint8_t* const* row, int d, int lost_a, int lost_b, std::size_t bytes) {
  rebuild_raid6<GfVector>(host_gf_tables(), row, d, lost_a, lost_b, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_rebuild_raid5(std::uint8_t* const* row, int d, int lost, std::size_t bytes) {
  rebuild_from_p<GfVector>(row, d, lost, cpu_range(bytes));
}

VORNA_CPU_CLONES
void cpu_update_pq(const std::uint8_t* old_data, const std::uint8_t* new_data, int k,
                   std::uint8_t* p, std::uint8_t* q, std::size_t bytes) {
  update_pq<GfVector>(host_gf_tables(), old_data, new_data, k, p, q, cpu_range(bytes));
}

}  // namespace vorna::engine
