// The engine's own cost per command, on its CPU rig: 128 KiB writes and
// reads of whole runs (and reads with a member down) served by one worker on
// the benchmark's thread, the rig's member drives copying on their own
// thread; beside a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tests/gpu/engine/engine_rig.h"
#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/engine/nvme_status.h"

namespace {

using namespace vorna;
using namespace vorna::engine;

constexpr std::uint32_t kCommandBlocks = 32;  // 128 KiB
constexpr std::uint64_t kMemberBlocks = 2048;

enum class Case { kWrite, kRead, kDegradedRead };

void rig_command(benchmark::State& state, RaidMode mode, int members, Case c) {
  testing::EngineRig rig(testing::RigOptions{mode, members, kMemberBlocks, 1, 12});
  EngineWorker<CpuEnv> worker(CpuEnv{}, rig.shared(), 0);
  const RaidGeometry g = rig.geometry();
  const std::uint64_t d = static_cast<std::uint64_t>(row_width(g));
  // Commands start on whole rows: a write of whole rows needs no reads.
  const std::uint64_t step = (kCommandBlocks + d - 1) / d * d;
  const std::uint64_t commands = (layout_blocks(g) - kCommandBlocks) / step;
  const auto data = testing::pattern(kCommandBlocks, 3);
  for (std::uint32_t k = 0; k < kCommandBlocks; ++k) std::memcpy(rig.data_page(1, k), data.data() + k * 4096, 4096);
  if (c != Case::kWrite) {
    for (std::uint64_t i = 0; i < commands; ++i) {
      if (rig.run(worker, 1, rig.rw_command(kNvmeOpWrite, 1, i * step, kCommandBlocks)) != kNvmeSuccess) {
        state.SkipWithError("the group could not be filled");
        return;
      }
    }
  }
  if (c == Case::kDegradedRead) rig.page().pd_state[rig.instance_of(1)] = kPdFailed;
  const std::uint8_t opcode = c == Case::kWrite ? kNvmeOpWrite : kNvmeOpRead;
  std::uint64_t i = 0;
  for (auto _ : state) {
    if (rig.run(worker, 1, rig.rw_command(opcode, 1, (i++ % commands) * step, kCommandBlocks)) != kNvmeSuccess) {
      state.SkipWithError("a command failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCommandBlocks * 4096);
}

void plain_copy(benchmark::State& state) {
  std::vector<std::uint8_t> from(kCommandBlocks * 4096, 1);
  std::vector<std::uint8_t> to(kCommandBlocks * 4096);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), to.size());
    benchmark::DoNotOptimize(to.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kCommandBlocks * 4096);
}

struct Group {
  const char* name;
  RaidMode mode;
  int members;
};
constexpr Group kGroups[] = {{"raid5_4+1", RaidMode::kRaid5, 5}, {"raid6_8+2", RaidMode::kRaid6, 10}};

int register_all() {
  benchmark::RegisterBenchmark("Copy128K", plain_copy);
  for (const Group& g : kGroups) {
    const std::string n = g.name;
    benchmark::RegisterBenchmark(("RigWrite/" + n).c_str(), rig_command, g.mode, g.members, Case::kWrite);
    benchmark::RegisterBenchmark(("RigRead/" + n).c_str(), rig_command, g.mode, g.members, Case::kRead);
    benchmark::RegisterBenchmark(("RigDegradedRead/" + n).c_str(), rig_command, g.mode, g.members,
                                 Case::kDegradedRead);
  }
  return 0;
}
const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
