// RAID-6 parity on the CPU: P+Q generation and the rebuild of two lost data
// blocks over rows of 4 KiB blocks, 8+2 and 16+2, for the engine's CPU path
// and for ISA-L in the same run. Throughput counts the data blocks' bytes;
// the end of the run prints engine / ISA-L for each pair.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/raid.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "vornaserver/gpu/engine/parity_cpu.h"

namespace {

constexpr std::size_t kBlock = 4096;

struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// d data blocks, then P, then Q, each 64-byte aligned.
struct Row {
  int d;
  std::vector<std::unique_ptr<std::uint8_t, AlignedFree>> owned;
  std::vector<std::uint8_t*> blocks;

  explicit Row(int data_blocks) : d(data_blocks) {
    std::mt19937 rng(static_cast<unsigned>(d));
    for (int i = 0; i < d + 2; ++i) {
      auto* b = static_cast<std::uint8_t*>(std::aligned_alloc(64, kBlock));
      for (std::size_t j = 0; j < kBlock; ++j) b[j] = static_cast<std::uint8_t>(rng());
      owned.emplace_back(b);
      blocks.push_back(b);
    }
    vorna::engine::cpu_gen_pq(blocks.data(), d, blocks[d], blocks[d + 1], kBlock);
  }
};

void set_throughput(benchmark::State& state, int d) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * d *
                          static_cast<std::int64_t>(kBlock));
}

void BM_PqGen_Engine(benchmark::State& state) {
  Row row(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vorna::engine::cpu_gen_pq(row.blocks.data(), row.d, row.blocks[row.d], row.blocks[row.d + 1], kBlock);
    benchmark::ClobberMemory();
  }
  set_throughput(state, row.d);
}

void BM_PqGen_Isal(benchmark::State& state) {
  Row row(static_cast<int>(state.range(0)));
  std::vector<void*> array(row.blocks.begin(), row.blocks.end());
  for (auto _ : state) {
    pq_gen(row.d + 2, static_cast<int>(kBlock), array.data());
    benchmark::ClobberMemory();
  }
  set_throughput(state, row.d);
}

// Data blocks 1 and d - 2 lost.
void BM_Rebuild2_Engine(benchmark::State& state) {
  Row row(static_cast<int>(state.range(0)));
  const int x = 1;
  const int y = row.d - 2;
  for (auto _ : state) {
    vorna::engine::cpu_rebuild_raid6(row.blocks.data(), row.d, x, y, kBlock);
    benchmark::ClobberMemory();
  }
  set_throughput(state, row.d);
}

// ISA-L's way to rebuild: invert the rows of the generator matrix that the
// surviving blocks stand for, then a dot product over the survivors.
void BM_Rebuild2_Isal(benchmark::State& state) {
  Row row(static_cast<int>(state.range(0)));
  const int d = row.d;
  const int x = 1;
  const int y = d - 2;
  // Rows 0..d-1: identity; row d: P (all 1); row d+1: Q (2^k).
  std::vector<unsigned char> generator((d + 2) * d, 0);
  for (int k = 0; k < d; ++k) {
    generator[k * d + k] = 1;
    generator[d * d + k] = 1;
    unsigned char g = 1;
    for (int i = 0; i < k; ++i) g = gf_mul(g, 2);
    generator[(d + 1) * d + k] = g;
  }
  std::vector<int> survivors;
  for (int i = 0; i < d + 2 && static_cast<int>(survivors.size()) < d; ++i) {
    if (i != x && i != y) survivors.push_back(i);
  }
  std::vector<unsigned char> chosen(d * d), inverse(d * d);
  for (int r = 0; r < d; ++r) {
    for (int c = 0; c < d; ++c) chosen[r * d + c] = generator[survivors[r] * d + c];
  }
  if (gf_invert_matrix(chosen.data(), inverse.data(), d) != 0) {
    state.SkipWithError("singular matrix");
    return;
  }
  std::vector<unsigned char> decode(2 * d);
  for (int c = 0; c < d; ++c) {
    decode[c] = inverse[x * d + c];
    decode[d + c] = inverse[y * d + c];
  }
  std::vector<unsigned char> tables(32 * 2 * d);
  std::vector<unsigned char*> sources, outputs = {row.blocks[x], row.blocks[y]};
  for (int s : survivors) sources.push_back(row.blocks[s]);
  for (auto _ : state) {
    ec_init_tables(d, 2, decode.data(), tables.data());
    ec_encode_data(static_cast<int>(kBlock), d, 2, tables.data(), sources.data(), outputs.data());
    benchmark::ClobberMemory();
  }
  set_throughput(state, d);
}

BENCHMARK(BM_PqGen_Engine)->Arg(8)->Arg(16);
BENCHMARK(BM_PqGen_Isal)->Arg(8)->Arg(16);
BENCHMARK(BM_Rebuild2_Engine)->Arg(8)->Arg(16);
BENCHMARK(BM_Rebuild2_Isal)->Arg(8)->Arg(16);

// The console report, then engine / ISA-L for every pair of runs.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, rate] : rates_) {
      const auto at = name.find("_Engine");
      if (at == std::string::npos) continue;
      std::string isal = name;
      isal.replace(at, 7, "_Isal");
      const auto other = rates_.find(isal);
      if (other == rates_.end() || other->second <= 0) continue;
      std::printf("%-24s %6.2f GB/s  ISA-L %6.2f GB/s  ratio %.2f\n", name.c_str(), rate / 1e9,
                  other->second / 1e9, rate / other->second);
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
