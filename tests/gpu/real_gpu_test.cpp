// The real GPU backend on a machine without a GPU driver: every call must
// fail cleanly with the library's own result, never crash or hang. (This is
// all that can run where there is no GPU.)
//
// Its own executable: the real backend brings the device code's host copies
// of the device pools (hundreds of MiB of zeroed data), which the leak
// checker would scan at the end of every case of any executable linking it.
#include "vornaserver/gpu/real_gpu.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/gpu/gpu_device.h"
#include "vornaserver/sim/gpu/sim_gpu.h"

namespace vorna {
namespace {

using namespace gpu_rt;

TEST(RealGpu, WithoutADriverEveryStepFails) {
  auto gpu = make_real_gpu();
  if (!gpu) GTEST_SKIP() << "built without the GPU toolkit";
  if (gpu->set_device(0) == err::kSuccess) GTEST_SKIP() << "this machine has a GPU";

  EXPECT_NE(gpu->get_last_error(), err::kSuccess);
  DeviceProperties props;
  EXPECT_NE(gpu->get_device_properties(&props, 0), err::kSuccess);
  DevicePtr address = 0;
  EXPECT_NE(gpu->get_symbol_address(&address, DevSymbol::cc_event_nr), err::kSuccess);
  EXPECT_NE(gpu->launch_kernel(KernelArgs::f81(), {4}, {512}, 0, kDefaultStream), err::kSuccess);
  EXPECT_NE(std::string(gpu->get_error_string(err::kInsufficientDriver)), "");

  int device = -1;
  EXPECT_NE(gpu->cu_device_get(&device, 0), drv::kSuccess);
  EXPECT_NE(gpu->cu_device_primary_ctx_retain(0), drv::kSuccess);

  const NvmlReturn init = gpu->nvml_init();
  if (init == nvml::kLibraryNotFound) {
    NvmlDevice handle = 0;
    EXPECT_EQ(gpu->nvml_device_get_handle_by_uuid("GPU-00000000-0000-0000-0000-000000000000", &handle),
              nvml::kUninitialized);
    EXPECT_STREQ(gpu->nvml_error_string(init), "Library Not Found");
  }
}

// The device's creation on the real backend of a machine without a GPU.
class RealGpuDeviceTest : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override { return {}; }  // the embedded machine
  void SetUp() override {
    test::DriverMachineTest::SetUp();
    api().nvml_init();  // the activation does this once before creating the device
  }
};

TEST_F(RealGpuDeviceTest, TheRealBackendFailsCleanlyWithoutAGpu) {
  auto real = make_real_gpu();
  if (!real) GTEST_SKIP() << "built without the GPU toolkit";
  if (real->set_device(0) == err::kSuccess) GTEST_SKIP() << "this machine has a GPU";
  install(real.get());
  EXPECT_EQ(GPUDevice::Create(h, 0), nullptr);
  EXPECT_TRUE(log.contains(spdlog::level::err, "Failed to set current CUDA device"));
  install(&machine().gpu());
}

}  // namespace
}  // namespace vorna
