// VornaConfig::Save with the configuration mirrored into the metadata areas
// of 1 and of 32 NVMe drives on the simulated kernel driver. The writes run on
// one thread per drive (the simulated driver moves their bytes outside its
// lock, as a real driver serves requests at once), so 32 drives should cost
// little more than one plus the start of 32 threads.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/test_drives.h"
#include "vornaserver/base/task_group.h"
#include "vornaserver/drives/metadata_mirror.h"
#include "vornaserver/config/vorna_config.h"
#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna {
namespace {

constexpr int kMaxDrives = 32;

std::string nqn(int i) { return fmt::format("nqn.2023-06.dev.vornasim:nvme:BENCH{:02}", i); }

// The embedded machine's Windows side with 32 controllers on the product driver.
std::string machine_yaml() {
  std::string yaml = R"(
windows:
  program_files: 'C:\Program Files'
  install_folders: ['C:\Program Files\Brindlemoor\conf']
  windows_directory: 'C:\Windows'
kernel_driver:
  present: true
nvme_controllers:
)";
  for (int i = 0; i < kMaxDrives; ++i) {
    yaml += fmt::format(
        "  - {{id: n{0}, pci_address: '0000:{1:02x}:00.0', driver: vorna, vendor_id: 0x1e5a, "
        "serial: 'BENCH{0:02}', model: 'Bench NVMe', subnqn: '{2}', "
        "namespaces: [{{nsid: 1, size: 256MiB, lbads: 9}}]}}\n",
        i, 0x20 + i, nqn(i));
  }
  return yaml;
}

void fill(VornaConfig& config) {
  auto& m = config.message();
  m.set_config_ver(kConfigFormat);
  m.set_uuid_low(0x2000000000000001);
  m.set_uuid_high(0x2000000000000002);
  for (int pd = 0; pd < kMaxDrives; ++pd) {
    config.AddPhysicalDrive(nqn(pd), vornapi::PDT_NVME_PCI, vornapi::PDF_USED, pd, 120000, 0,
                            0x1000 + pd);
  }
}

// Saves through VornaConfig::Save (file and drives), or only the drive half.
template <bool kWithFile>
void save_with_metadata(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const auto root = std::filesystem::temp_directory_path() /
                    fmt::format("vorna-bench-metadata-{}-{}", ::getpid(), count);
  std::string error;
  auto description = sim::MachineDescription::parse(machine_yaml(), &error);
  auto machine = description ? sim::SimMachine::create(*description, sim::SimOptions{root, false},
                                                       &error)
                             : nullptr;
  if (!machine) {
    state.SkipWithError(error.c_str());
    return;
  }
  machine->install();
  {
    DriveServices services;
    services.handle = open_kernel_interface();
    PhysicalDriveMap drives;
    for (int i = 0; i < count; ++i) {
      auto d = std::make_shared<test::DriverIoDrive>(
          services, test::drive_entry(i, nqn(i), vornapi::PDT_NVME_PCI, vornapi::PDF_USED));
      if (d->init() != 0) {
        state.SkipWithError("drive initialisation failed");
        return;
      }
      drives[nqn(i)] = d;
    }
    VornaConfig config;
    fill(config);
    std::string bytes;
    config.message().SerializeToString(&bytes);
    const auto& m = config.message();
    for (auto _ : state) {
      const int rc = kWithFile ? config.Save(&drives)
                               : write_config_metadata(drives, bytes, m.uuid_low(), m.uuid_high());
      if (rc != 0) {
        state.SkipWithError("save failed");
        break;
      }
    }
  }
  machine.reset();
  std::filesystem::remove_all(root);
}
void BM_SaveWithMetadata(benchmark::State& state) { save_with_metadata<true>(state); }
void BM_MetadataOnly(benchmark::State& state) { save_with_metadata<false>(state); }
// What the task group's one-thread-per-drive start costs by itself on this
// host, to read the figures above against: 32 empty tasks, started and joined.
void BM_StartAndJoinTasks(benchmark::State& state) {
  for (auto _ : state) {
    TaskGroup tasks;
    for (int i = 0; i < state.range(0); ++i) tasks.Run([] { return 0; });
    benchmark::DoNotOptimize(tasks.Wait());
  }
}
BENCHMARK(BM_StartAndJoinTasks)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveWithMetadata)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_MetadataOnly)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace vorna
