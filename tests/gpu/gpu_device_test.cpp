/*
 * Exercises GPUDevice against the simulated GPU and kernel driver that the DriverMachineTest
 * fixture supplies. Tests create a device with the kernel handle h and index 0 and inject failures
 * into chosen runtime calls through sim().faults(). They then check the logged lines, the primary
 * context's reference count and the simulator's call counts. HostMemoryTest keeps one device alive
 * and follows host memory through three layers: the driver's mapping, the GPU registration, and
 * the device's own table and deferred unmap queue. It checks that these layers are set up and
 * undone together.
 */
#include "vornaserver/gpu/gpu_device.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/sim/gpu/sim_gpu.h"

namespace vorna {
namespace {

using sim::GpuCall;
namespace gerr = gpu_rt::err;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

class GpuDeviceTest : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return {}; }  // the embedded machine
  void SetUp() override {
    test::DriverMachineTest::SetUp();
    gpu_rt::api().nvml_init();  // the activation does this once before creating the device
  }
  sim::SimGpu& sim() { return machine().gpu(); }
  // set_config takes a whole config, so the current one is copied, edited and written back.
  // Several tests repeat this pattern inline.
  void configure(void (*edit)(sim::SimGpuConfig&)) {
    auto config = sim().config();
    edit(config);
    sim().set_config(config);
  }
  sim::SimDmaMemory& dma() {
    // The DMA memory model lives in the simulated driver's state and is reached through
    // with_state.
    return *driver().with_state([](sim::DriverState& s) { return s.dma; });
  }
  // Gives the address of the i-th preallocated DMA buffer. The index is not range-checked.
  std::uint64_t buffer(int i) { return dma().prealloc_addresses()[static_cast<std::size_t>(i)]; }
};

TEST_F(GpuDeviceTest, CreateChecksTheGpuAndEndsWithBar1Disabled) {
  auto gpu = GPUDevice::Create(h, 0);
  ASSERT_TRUE(gpu);
  EXPECT_EQ(gpu->uuid_text(), "GPU-5b3f1c2a-8d4e-4f6a-9b1c-2d3e4f5a6b7c");
  EXPECT_EQ(gpu->device_index(), 0);
  // The SM count is read from a global after Create, not from the device object.
  EXPECT_EQ(gpu_sm_count, 40);
  // The GPU passes the BAR1 test, but the platform has no BAR1 set-up.
  EXPECT_TRUE(log.contains(info, "GPU BAR1 support: true"));
  EXPECT_TRUE(log.contains(warn, "Failed to setup bar1 support, disable bar1 support"));
  EXPECT_FALSE(gpu->bar1_supported());
  EXPECT_EQ(gpu->bar1_base(), 0u);
  EXPECT_EQ(gpu->bar1_size(), 0u);
  EXPECT_TRUE(log.contains(info, "MaxSharedMemoryPerBlock=49152, MaxSharedMemoryPerBlockOptin=65536"));
  EXPECT_TRUE(log.contains(info, "GPU PCI Device: 0000:65:00.0"));
  // The stack is raised to 4096 bytes; the event globals are found.
  EXPECT_EQ(sim().config().stack_size, 4096u);
  gpu_rt::DevicePtr nr = 0;
  ASSERT_EQ(sim().get_symbol_address(&nr, gpu_rt::DevSymbol::cc_event_nr), gerr::kSuccess);
  EXPECT_EQ(gpu->cc_event_nr_address(), nr);
  EXPECT_NE(gpu->cc_event_list_address(), 0u);
  // The live device holds one primary context reference, and reset drops it to zero with a debug
  // line.
  EXPECT_EQ(sim().primary_context_references(), 1);

  gpu.reset();
  EXPECT_TRUE(log.contains(debug, "GPUDevice releasing primary ctx"));
  EXPECT_EQ(sim().primary_context_references(), 0);
}

TEST_F(GpuDeviceTest, EveryFailedStepIsLoggedAndReleasesTheContext) {
  struct Case {
    GpuCall call;
    int after;
    int result;
    const char* message;
  };
  // Each case fails one call once. The after field aims at a later call of the same kind, as the
  // two symbol cases show: the first lookup is cc_event_nr and the second is cc_event_list. Read
  // in order, the table follows the steps of Create.
  const Case cases[] = {
      {GpuCall::kSetDevice, 0, gerr::kInvalidDevice, "Failed to set current CUDA device"},
      {GpuCall::kSetDeviceFlags, 0, gerr::kSetOnActiveProcess, "Failed to set device flag: 708"},
      {GpuCall::kSetDevice, 1, gerr::kInvalidDevice, "Failed to set current CUDA device"},
      {GpuCall::kCuDeviceGet, 0, gpu_rt::drv::kInvalidDevice, "Failed to get CUdevice"},
      {GpuCall::kCuPrimaryCtxRetain, 0, gpu_rt::drv::kOutOfMemory, "Failed to retain primary context"},
      {GpuCall::kGetDeviceProperties, 0, gerr::kInvalidDevice, "Failed to get CUDA device properties"},
      {GpuCall::kNvmlGetHandleByUuid, 0, gpu_rt::nvml::kNotFound, "Failed to get NVML Device"},
      {GpuCall::kDeviceGetLimit, 0, gerr::kUnsupportedLimit, "Unable to get Stack Size"},
      {GpuCall::kDeviceSetLimit, 0, gerr::kInvalidValue, "Unable to set Stack Size"},
      {GpuCall::kGetSymbolAddress, 0, gerr::kInvalidSymbol,
       "Unable to get symbol address of cc_event_nr, invalid device symbol"},
      {GpuCall::kGetSymbolAddress, 1, gerr::kInvalidSymbol,
       "Unable to get symbol address of cc_event_list, invalid device symbol"},
      {GpuCall::kDeviceGetAttribute, 0, gerr::kInvalidValue, "Failed to get MaxSharedMemoryPerBlock attribute"},
      {GpuCall::kDeviceGetAttribute, 1, gerr::kInvalidValue,
       "Failed to get MaxSharedMemoryPerBlockOptin attribute"},
  };
  for (const auto& c : cases) {
    log.clear();
    // The log and the faults are cleared so that one case's injection cannot reach the next.
    sim().faults().clear();
    auto config = sim().config();
    // A stack below 4096 makes Create reach both stack-limit calls. With 8192, kDeviceSetLimit is
    // never called, as a later test checks.
    config.stack_size = 1024;
    sim().set_config(config);
    sim().faults().fail(c.call, c.result, 1, c.after);
    EXPECT_EQ(GPUDevice::Create(h, 0), nullptr) << c.message;
    EXPECT_TRUE(log.contains(err, c.message)) << c.message;
    // Every failure path must release the primary context it retained.
    EXPECT_EQ(sim().primary_context_references(), 0) << c.message;
  }
}

TEST_F(GpuDeviceTest, ComputeCapabilityAndSharedMemoryAreChecked) {
  struct Case {
    int major;
    int minor;
    int shared;
    int shared_optin;
    const char* refusal;  // null: created
  };
  // Majors 6, 7, 8 and 12 pass the capability check, but the device code is
  // there for 7.5 alone: on any other GPU its first global is not found.
  const char* no_image =
      "Unable to get symbol address of cc_event_nr, no kernel image is available for execution on "
      "the device";
  // 9.0 and 5.2 fail the capability check itself. The shared memory per block must reach 49152 and
  // the opt-in value 65536, and one byte below either is refused.
  const Case cases[] = {
      {9, 0, 49152, 65536, "Unsupported compute capability: 9.0"},
      {5, 2, 49152, 65536, "Unsupported compute capability: 5.2"},
      {6, 1, 49152, 65536, no_image},
      {7, 0, 49152, 65536, no_image},
      {8, 6, 49152, 65536, no_image},
      {12, 0, 49152, 65536, no_image},
      {7, 5, 49152, 65536, nullptr},
      {7, 5, 49152, 49151, "Not enough shared memory"},
      {7, 5, 49151, 65536, "Not enough shared memory"},
  };
  for (const auto& c : cases) {
    log.clear();
    auto config = sim().config();
    config.major = c.major;
    config.minor = c.minor;
    config.shared_memory_per_block = c.shared;
    config.shared_memory_per_block_optin = c.shared_optin;
    sim().set_config(config);
    auto gpu = GPUDevice::Create(h, 0);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(gpu) << c.major << "." << c.minor;
    } else {
      EXPECT_FALSE(gpu) << c.refusal;
      EXPECT_TRUE(log.contains(err, c.refusal)) << c.major << "." << c.minor;
    }
    // Comparing pointers with no_image picks out the cases that passed the capability check and
    // failed later.
    if (c.refusal == no_image) {
      EXPECT_FALSE(log.mentions("Unsupported compute capability")) << c.major << "." << c.minor;
    }
  }
  // The 7.5 device is destroyed at the end of its own iteration, so no reference remains.
  EXPECT_EQ(sim().primary_context_references(), 0);
}

TEST_F(GpuDeviceTest, ALargeEnoughStackIsLeftAlone) {
  configure([](sim::SimGpuConfig& c) { c.stack_size = 8192; });
  ASSERT_TRUE(GPUDevice::Create(h, 0));
  EXPECT_EQ(sim().calls(GpuCall::kDeviceSetLimit), 0);
  EXPECT_EQ(sim().config().stack_size, 8192u);
}

TEST_F(GpuDeviceTest, TheBar1TestNeverEndsTheCreation) {
  struct Case {
    const char* what;
    int driver_version;
    GpuCall fault;
    int fault_result;
    bool p2p;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    int allocations;
  };
  // kCount stands for no fault. Versions 11039 and 11040 bracket the driver version from which the
  // BAR1 probe allocates. allocations counts the probe's device memory allocations.
  const Case cases[] = {
      {"page release bug", 11039, GpuCall::kCount, 0, true,
       {{info, "Driver have page release bug: 11039"}, {info, "GPU BAR1 support: false"}}, 0},
      {"first good driver", 11040, GpuCall::kCount, 0, true,
       {{info, "GPU BAR1 support: true"}, {warn, "Failed to setup bar1 support, disable bar1 support"}}, 1},
      {"no driver version", 12080, GpuCall::kDriverGetVersion, gerr::kInitializationError, true,
       {{err, "Failed to get driver version: 3"}, {info, "GPU BAR1 support: false"}}, 0},
      {"no device memory", 12080, GpuCall::kCuMemAlloc, gpu_rt::drv::kOutOfMemory, true,
       {{err, "Failed to allocate device memory: 2"}, {info, "GPU BAR1 support: false"}}, 1},
      {"no peer tokens", 12080, GpuCall::kCount, 0, false, {{info, "GPU BAR1 support: false"}}, 1},
  };
  for (const auto& c : cases) {
    log.clear();
    // A fresh machine means the kernel handle and NVML must be set up again, as SetUp does.
    use_machine("");  // a fresh GPU for each case
    h = open_kernel_interface();
    gpu_rt::api().nvml_init();
    auto config = sim().config();
    config.driver_version = c.driver_version;
    config.p2p_tokens = c.p2p;
    sim().set_config(config);
    if (c.fault != GpuCall::kCount) sim().faults().fail(c.fault, c.fault_result);
    auto gpu = GPUDevice::Create(h, 0);
    ASSERT_TRUE(gpu) << c.what;
    // BAR1 stays off in every case, because even after a passing probe the platform set-up fails.
    EXPECT_FALSE(gpu->bar1_supported()) << c.what;
    for (const auto& [level, text] : c.lines) EXPECT_TRUE(log.contains(level, text)) << c.what << ": " << text;
    // The set-up failure line appears only after a passing probe, which needs peer tokens, a
    // driver of at least 11040 and no fault.
    if (!c.p2p || c.driver_version < 11040 || c.fault != GpuCall::kCount) {
      EXPECT_FALSE(log.mentions("Failed to setup bar1 support")) << c.what;
    }
    // The probe allocates once when it gets that far. The old driver and the failed version query
    // stop it before any allocation.
    EXPECT_EQ(sim().calls(GpuCall::kCuMemAlloc), c.allocations) << c.what;
    // The probe's device memory is always given back.
    EXPECT_EQ(sim().calls(GpuCall::kCuMemFree), c.fault == GpuCall::kCuMemAlloc ? 0 : c.allocations) << c.what;
  }
}

TEST_F(GpuDeviceTest, SelectDeviceAndClock) {
  auto gpu = GPUDevice::Create(h, 0);
  ASSERT_TRUE(gpu);
  // SelectDevice returns 0 on success and -5 when setting the device fails, logging the runtime's
  // error number.
  EXPECT_EQ(gpu->SelectDevice(), 0);
  sim().faults().fail(GpuCall::kSetDevice, gerr::kInvalidDevice);
  EXPECT_EQ(gpu->SelectDevice(), -5);
  EXPECT_TRUE(log.contains(err, "Failed to set current CUDA device: 101"));

  // GetClock returns the simulated clock, and 0 after logging when either the handle lookup or the
  // clock query fails.
  EXPECT_EQ(gpu->GetClock(), 1590u);
  sim().faults().fail(GpuCall::kNvmlGetHandleByUuid, gpu_rt::nvml::kNotFound);
  EXPECT_EQ(gpu->GetClock(), 0u);
  EXPECT_TRUE(log.contains(err, "Failed to get NVML Device Not Found"));
  sim().faults().fail(GpuCall::kNvmlGetClockInfo, gpu_rt::nvml::kNotSupported);
  EXPECT_EQ(gpu->GetClock(), 0u);
  EXPECT_TRUE(log.contains(err, "Failed to get GPU clock Not Supported"));
}

// Releasing the primary context needs the CUdevice. When that lookup fails at destruction, the
// error is logged and the reference is kept.
TEST_F(GpuDeviceTest, ContextStaysRetainedWhenTheDeviceCannotBeFoundAtTheEnd) {
  auto gpu = GPUDevice::Create(h, 0);
  ASSERT_TRUE(gpu);
  sim().faults().fail(GpuCall::kCuDeviceGet, gpu_rt::drv::kInvalidDevice);
  gpu.reset();
  EXPECT_TRUE(log.contains(err, "Failed to get CUdevice"));
  EXPECT_EQ(sim().primary_context_references(), 1);
}

// ---- Host memory.

class HostMemoryTest : public GpuDeviceTest {
 protected:
  // Every host memory test works on one device created here.
  void SetUp() override {
    GpuDeviceTest::SetUp();
    gpu = GPUDevice::Create(h, 0);
    ASSERT_TRUE(gpu);
  }
  // The device is reset first, so its destructor runs before anything the base tear-down does.
  void TearDown() override {
    gpu.reset();
    GpuDeviceTest::TearDown();
  }
  // Counts the mappings the simulated driver holds. The count must fall to zero once the device
  // undoes them.
  std::size_t driver_mappings() {
    return driver().with_state([](sim::DriverState& s) { return s.mappings.size(); });
  }
  std::shared_ptr<GPUDevice> gpu;
};

TEST_F(HostMemoryTest, RamIsMappedRegisteredAndReachableFromBothSides) {
  const std::uint64_t ipc = buffer(0);
  // The result carries the physical address as kernel, plus a process pointer as user and a GPU
  // pointer as device.
  const DmaAddr a = gpu->MapHostMemory(ipc, 4096, true);
  ASSERT_TRUE(a.mapped());
  EXPECT_EQ(a.kernel, ipc);
  // The driver's bytes, the process's and the GPU's are one page.
  *reinterpret_cast<std::uint32_t*>(a.user) = 0xC0FFEE;
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(dma().own_view(ipc, 4096)), 0xC0FFEEu);
  EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(sim().host_view(a.device, 4096)), 0xC0FFEEu);
  const auto table = sim().registrations();
  ASSERT_EQ(table.size(), 1u);
  // With true as the third argument, the registration flags are exactly portable and mapped.
  EXPECT_EQ(table[0].flags, gpu_rt::host_register_flag::kPortable | gpu_rt::host_register_flag::kMapped);
  EXPECT_EQ(table[0].size, 4096u);

  // A direct unmap clears all three layers at once: registration, driver mapping and the device's
  // table.
  gpu->UnmapHostMemory(ipc, 4096);
  EXPECT_TRUE(sim().registrations().empty());
  EXPECT_EQ(driver_mappings(), 0u);
  EXPECT_TRUE(gpu->mappings().empty());
}

TEST_F(HostMemoryTest, MappingTwiceKeepsTheFirstMapping) {
  const std::uint64_t page = buffer(5185);
  const DmaAddr first = gpu->MapHostMemory(page, 4096, true);
  ASSERT_TRUE(first.mapped());
  // The queued unmap leaves the mapping live until the queue is processed.
  gpu->QueueUnmap(page, 4096);
  ASSERT_EQ(gpu->unmap_queue().size(), 1u);

  // The same length: the same triple, and the queued unmap is called off.
  EXPECT_EQ(gpu->MapHostMemory(page, 4096, true), first);
  EXPECT_TRUE(log.contains(debug, fmt::format("GPUDevice: {:p}~4096 already mapped", reinterpret_cast<void*>(page))));
  EXPECT_TRUE(gpu->unmap_queue().empty());
  // Another length: zeros, and the first mapping stays.
  EXPECT_EQ(gpu->MapHostMemory(page, 8192, true), DmaAddr{});
  EXPECT_TRUE(log.contains(err, fmt::format("GPUDevice: {:p}~8192 already mapped with different len 4096",
                                            reinterpret_cast<void*>(page))));
  EXPECT_EQ(gpu->mappings().at(page).user, first.user);
  EXPECT_EQ(sim().registrations().size(), 1u);
  EXPECT_EQ(driver_mappings(), 1u);
}

TEST_F(HostMemoryTest, LongIoMemoryRegistersItsSecondPageAndUnmapsWhatTheDriverMapped) {
  const std::uint64_t registers = dma().register_space(3);
  // Mapping four pages with false points the user address one page into the driver's mapping. Only
  // that single page is registered, with the I/O memory flag.
  const DmaAddr a = gpu->MapHostMemory(registers, 16384, false);
  ASSERT_TRUE(a.mapped());
  const auto mapping = gpu->mappings().at(registers);
  EXPECT_EQ(a.user, mapping.mapped + 4096);
  const auto table = sim().registrations();
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(table[0].host), a.user);
  EXPECT_EQ(table[0].size, 4096u);
  EXPECT_NE(table[0].flags & gpu_rt::host_register_flag::kIoMemory, 0u);

  // The driver is asked to unmap its own mapping, whole: it accepts nothing else.
  gpu->UnmapHostMemory(registers, 16384);
  EXPECT_FALSE(log.mentions("Failed to unmap address"));
  EXPECT_EQ(driver_mappings(), 0u);
  EXPECT_EQ(dma().live_mappings(), 0u);
}

TEST_F(HostMemoryTest, ADoorbellPageOfOnePageIsRegisteredWhole) {
  // A one-page doorbell region is registered from the mapping's start, unlike the four-page case
  // above.
  const std::uint64_t doorbells = dma().register_space(0) + 4096;
  const DmaAddr a = gpu->MapHostMemory(doorbells, 4096, false);
  ASSERT_TRUE(a.mapped());
  EXPECT_EQ(a.user, gpu->mappings().at(doorbells).mapped);
  EXPECT_EQ(sim().registrations().at(0).size, 4096u);
}

TEST_F(HostMemoryTest, AnUnmapWithAnotherLengthUsesTheMappedOne) {
  const std::uint64_t sq = buffer(1);
  ASSERT_TRUE(gpu->MapHostMemory(sq, 65536, true).mapped());
  // The length given is replaced by the mapped 65536, so the driver sees its whole mapping.
  gpu->UnmapHostMemory(sq, 4096);
  EXPECT_TRUE(log.contains(warn, fmt::format("GPUDevice: {:p}~4096 unmapped with its mapped length 65536",
                                             reinterpret_cast<void*>(sq))));
  EXPECT_FALSE(log.mentions("Failed to unmap address"));
  EXPECT_EQ(driver_mappings(), 0u);
}

TEST_F(HostMemoryTest, FailedRegistrationsUndoTheDriversMapping) {
  const std::uint64_t page = buffer(0);
  struct Case {
    GpuCall call;
    const char* first_line;
  };
  // A failure at either step, registration or device pointer query, must leave the driver with no
  // mapping.
  const Case cases[] = {{GpuCall::kHostRegister, "Can not register host address:"},
                        {GpuCall::kHostGetDevicePointer, "Failed to get device pointer for:"}};
  for (const auto& c : cases) {
    log.clear();
    sim().faults().fail(c.call, gerr::kInvalidValue);
    EXPECT_EQ(gpu->MapHostMemory(page, 4096, true), DmaAddr{});
    EXPECT_TRUE(log.mentions(c.first_line)) << c.first_line;
    // The failure report names the physical address and the length.
    EXPECT_TRUE(log.mentions(fmt::format("phy={:p}, len=4096", reinterpret_cast<void*>(page))));
    EXPECT_FALSE(log.mentions("Failed to unmap address"));
    EXPECT_TRUE(sim().registrations().empty());
    EXPECT_EQ(driver_mappings(), 0u);
    EXPECT_TRUE(gpu->mappings().empty());
  }
}

TEST_F(HostMemoryTest, AnAddressTheDriverCannotMapGivesZeros) {
  // The driver refuses to map this address, so no registration is attempted and zeros come back.
  EXPECT_EQ(gpu->MapHostMemory(0x1000, 4096, true), DmaAddr{});
  EXPECT_TRUE(log.contains(err, "GPUDevice: failed to mmap 0x1000"));
  EXPECT_TRUE(sim().registrations().empty());
}

TEST_F(HostMemoryTest, QueuedMappingsGoWhenTheQueueIsProcessed) {
  const std::uint64_t a = buffer(5185), b = buffer(5186), c = buffer(5187);
  for (const auto k : {a, b, c}) ASSERT_TRUE(gpu->MapHostMemory(k, 4096, false).mapped());

  // Queueing an address with no mapping logs an error and adds nothing to the queue.
  gpu->QueueUnmap(0x7000, 4096);
  EXPECT_TRUE(log.contains(err, "Physical address not mapped"));
  EXPECT_TRUE(gpu->unmap_queue().empty());

  gpu->QueueUnmap(b, 4096);
  gpu->QueueUnmap(a, 4096);
  EXPECT_TRUE(log.contains(debug, fmt::format("GPUDevice: {:p}~4096 queued for unmapping",
                                              reinterpret_cast<void*>(a))));
  // Still valid until processed.
  EXPECT_EQ(gpu->mappings().size(), 3u);
  // Processing unmaps each queued entry, b and a, and leaves c with its registration and driver
  // mapping.
  gpu->ProcessUnmapQueue();
  EXPECT_TRUE(log.contains(debug, fmt::format("GPUDevice: {:p}~4096 unmapped", reinterpret_cast<void*>(b))));
  EXPECT_EQ(gpu->mappings().size(), 1u);
  EXPECT_EQ(gpu->mappings().count(c), 1u);
  EXPECT_TRUE(gpu->unmap_queue().empty());
  EXPECT_EQ(sim().registrations().size(), 1u);
  EXPECT_EQ(driver_mappings(), 1u);
}

TEST_F(HostMemoryTest, AQueuedMappingUnmappedMeanwhileIsNotUnmappedTwice) {
  const std::uint64_t a = buffer(5185);
  ASSERT_TRUE(gpu->MapHostMemory(a, 4096, false).mapped());
  gpu->QueueUnmap(a, 4096);
  // The direct unmap removes the mapping the queued entry referred to. After remapping, processing
  // the queue must leave the new mapping alone.
  gpu->UnmapHostMemory(a, 4096);
  // Mapped again since: the queued entry is not this mapping.
  const DmaAddr again = gpu->MapHostMemory(a, 4096, false);
  ASSERT_TRUE(again.mapped());
  gpu->ProcessUnmapQueue();
  EXPECT_EQ(gpu->mappings().count(a), 1u);
  EXPECT_EQ(sim().registrations().size(), 1u);
  EXPECT_EQ(driver_mappings(), 1u);
  EXPECT_FALSE(log.mentions("Failed to unmap address"));
}

TEST_F(HostMemoryTest, DestructionUnmapsTheQueueAndLeavesOtherMappings) {
  const std::uint64_t a = buffer(5185), b = buffer(5186);
  ASSERT_TRUE(gpu->MapHostMemory(a, 4096, false).mapped());
  const DmaAddr kept = gpu->MapHostMemory(b, 4096, false);
  ASSERT_TRUE(kept.mapped());
  gpu->QueueUnmap(a, 4096);
  // Destruction unmaps the queued a but leaves b, whose registration and driver mapping outlive
  // the device.
  gpu.reset();
  // Their owners undo the others before the device goes.
  ASSERT_EQ(sim().registrations().size(), 1u);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(sim().registrations()[0].host), kept.user);
  EXPECT_EQ(driver_mappings(), 1u);
}

}  // namespace
}  // namespace vorna
