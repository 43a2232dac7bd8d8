// VornaConfig::Save of a full-sized configuration: 32 drives, 4 drive groups
// of 8 members, 8 virtual drives each. Measures the serialisation and the
// crash-safe replacement of the file (temporary file, flush, write-through move).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "vornaserver/config/vorna_config.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

// Builds the configuration in memory. Group dg takes drives dg*8 to dg*8+7 as members 0 to 7; for
// example, group 2 takes drives 16 to 23.
void fill(VornaConfig& config) {
  auto& m = config.message();
  m.set_config_ver(kConfigFormat);
  m.set_uuid_low(0x2000000000000001);
  m.set_uuid_high(0x2000000000000002);
  m.set_vorna_ver(0x102000600A4);
  // Every drive is added before the groups are built, because the member loop reads
  // pd_map_v3().at(pd).
  for (int pd = 0; pd < 32; ++pd) {
    const std::string guid = "nqn.2021-05.org.example:nvme:drive-serial-" + std::to_string(pd);
    config.AddPhysicalDrive(guid, vornapi::PDT_NVME_PCI, vornapi::PDF_USED, -1, 120000, 0,
                            0x1000 + pd);
    config.SetBackupSlot(pd, 0x10000 + pd * 0x100);
    config.SetSedKey(guid, 0, "0123456789abcdef0123456789abcdef");
  }
  for (int dg = 0; dg < 4; ++dg) {
    auto& g = (*m.mutable_dg_map())[dg];
    g.set_dg_id(dg);
    g.set_name("group " + std::to_string(dg));
    g.set_mode(vornapi::DGM_RAID5);
    g.set_block_num(7ull * 244140625);
    g.set_flags(vornapi::DGF_SKIP_HEAD_STRIPE);
    g.set_rebuild_speed(vornapi::RBS_HIGH);
    g.set_sync_pos(~0ull);
    g.set_uuid(0x2000 + dg);
    for (int i = 0; i < 8; ++i) {
      // The drive's dg_id is set to match the group that lists it.
      const int pd = dg * 8 + i;
      (*g.mutable_physical_drives_map())[i] = m.pd_map_v3().at(pd).guid();
      (*m.mutable_pd_map_v3())[pd].set_dg_id(dg);
    }
    // block_offset = vd × 244140625 lays the volumes back to back; for example, volume 3 starts at
    // block 732421875.
    for (int vd = 0; vd < 8; ++vd) {
      auto& v = (*g.mutable_virtual_drives_map())[vd];
      v.set_dg_id(dg);
      v.set_vd_id(vd);
      v.set_name("volume " + std::to_string(vd));
      // The suffix dg*8+vd makes each of the 32 volumes' nqn distinct.
      v.set_nqn("nqn.2020-05.com.example:SER0001" + std::to_string(dg * 8 + vd));
      v.set_model("SER0001");
      v.set_serial("serial-" + std::to_string(vd));
      v.set_fw_rev("0.01");
      v.set_block_num(244140625);
      v.set_block_offset(static_cast<std::uint64_t>(vd) * 244140625);
      v.set_cache_dg_vd_id(-1);
      v.set_uuid(0x3000 + dg * 8 + vd);
    }
  }
}

// The simulated machine is installed under a per-process folder before any save, and the folder is
// removed after the run.
void BM_ConfigSave(benchmark::State& state) {
  const auto root = std::filesystem::temp_directory_path() /
                    ("vorna-bench-config-" + std::to_string(::getpid()));
  std::string error;
  auto machine = sim::SimMachine::create(sim::MachineDescription::embedded_default(),
                                         sim::SimOptions{root, false}, &error);
  if (!machine) {
    state.SkipWithError(error.c_str());
    return;
  }
  machine->install();
  {
    VornaConfig config;
    fill(config);
    // The configuration is serialized once, outside the loop, only to report its size; it is not
    // timed.
    std::string bytes;
    config.message().SerializeToString(&bytes);
    for (auto _ : state) {
      // A nonzero return is a failure, and the loop stops at the first one.
      if (config.Save(nullptr) != 0) {
        state.SkipWithError("save failed");
        break;
      }
    }
    state.counters["config_bytes"] = static_cast<double>(bytes.size());
  }
  machine.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ConfigSave)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorna
