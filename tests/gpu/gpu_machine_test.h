// A machine with the kernel driver, its GPU device and its DMA space made as
// the activation makes them, with small pool nodes to keep the cases quick.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/gpu/dma_space.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/sim/gpu/sim_gpu.h"

namespace vorna::test {

class GpuMachineTest : public DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return "gpu:\n  compute_capability: '7.5'\n"
           "kernel_driver:\n  dma:\n    nodes: [0, 3]\n"
           "    kern_node_pages: 8\n    kern_node_data_pages: 6\n"
           "    gpu_node_pages: 16\n    gpu_node_data_pages: 13\n";
  }
  void SetUp() override {
    DriverMachineTest::SetUp();
    gpu_rt::api().nvml_init();
    gpu = GPUDevice::Create(h, 0);
    ASSERT_TRUE(gpu);
    space = DMASpace::Create(h, gpu);
    ASSERT_TRUE(space);
    page = reinterpret_cast<IPCPage*>(space->GetIpcPage().user);
    ASSERT_NE(page, nullptr);
    log.clear();
  }
  void TearDown() override {
    space.reset();
    gpu.reset();
    DriverMachineTest::TearDown();
  }
  sim::SimGpu& sim_gpu() { return machine().gpu(); }

  std::shared_ptr<GPUDevice> gpu;
  std::shared_ptr<DMASpace> space;
  IPCPage* page = nullptr;
};

}  // namespace vorna::test
