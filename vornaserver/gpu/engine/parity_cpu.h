// The parity code of parity.h run on the CPU over whole blocks, for the
// simulated GPU, the tests and the benchmarks. Same algorithm as on the GPU,
// with the CPU's vector word; built for the widest vector unit the machine
// has. `bytes` is a multiple of kCpuWordBytes; blocks are aligned to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorna::engine {

inline constexpr std::size_t kCpuWordBytes = 64;

void cpu_gen_pq(const std::uint8_t* const* data, int d, std::uint8_t* p, std::uint8_t* q,
                std::size_t bytes);
void cpu_xor_blocks(const std::uint8_t* const* blocks, int count, std::uint8_t* out,
                    std::size_t bytes);
// `row` and the lost blocks as for rebuild_raid6 and rebuild_from_p.
void cpu_rebuild_raid6(std::uint8_t* const* row, int d, int lost_a, int lost_b, std::size_t bytes);
void cpu_rebuild_raid5(std::uint8_t* const* row, int d, int lost, std::size_t bytes);
void cpu_update_pq(const std::uint8_t* old_data, const std::uint8_t* new_data, int k,
                   std::uint8_t* p, std::uint8_t* q, std::size_t bytes);

}  // namespace vorna::engine
