/*
 * get_cpu_sku reads the byte at offset 0x94 of PCI function 0000:ff:1e.3 and names the processor
 * class from it. 0xC0 gives "xcc" and 0x40 gives "mcc". Any other byte, a null handle or a missing
 * function gives "none", with return code 0 each time. The fixture's machine holds only that one
 * PCI function.
 */
#include <gtest/gtest.h>

#include "tests/support/driver_machine_test.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/platform/sysinfo.h"

namespace vorna {
namespace {

constexpr std::uint64_t kUncore = pack_pci_address(0, 0xFF, 0x1E, 3);

class CpuSku : public test::DriverMachineTest {
 protected:
  std::string machine_yaml() const override {
    return R"(
kernel_driver: {}
pci:
  - {address: '0000:ff:1e.3', vendor_id: 0x8086, device_id: 0x2083}
)";
  }
  std::string sku(const VornaHandlePtr& handle) {
    // The string starts as "stale" so that each check proves the output was overwritten.
    std::string text = "stale";
    EXPECT_EQ(get_cpu_sku(handle, text), 0);
    return text;
  }
};

TEST_F(CpuSku, TheByteAtOffset94NamesTheClass) {
  const std::pair<std::uint8_t, std::string> cases[] = {
      {0xC0, "xcc"}, {0x40, "mcc"}, {0xC1, "none"}, {0x00, "none"}, {0xFF, "none"}, {0x80, "none"},
  };
  // 0xC1 naming "none" shows that the whole byte is compared, not just its top bits.
  for (const auto& [byte, text] : cases) {
    ASSERT_TRUE(machine().pci().poke(kUncore, 0x94, 1, byte));
    EXPECT_EQ(sku(h), text) << int{byte};
  }
}

TEST_F(CpuSku, NoFunctionOrNoDriverReadsAsNone) {
  ASSERT_TRUE(machine().pci().poke(kUncore, 0x94, 1, 0xC0));
  EXPECT_EQ(sku(nullptr), "none");
  ASSERT_TRUE(machine().pci().remove_function(kUncore));
  EXPECT_EQ(sku(h), "none");
}

// The embedded machine's processor is of the "xcc" class.
TEST(CpuSkuOnTheDefaultMachine, IsXcc) {
  test::TempDir root;
  auto machine = test::make_machine(root.path());
  ASSERT_NE(machine, nullptr);
  const auto handle = open_kernel_interface();
  ASSERT_TRUE(handle);
  std::string text;
  EXPECT_EQ(get_cpu_sku(handle, text), 0);
  EXPECT_EQ(text, "xcc");
}

}  // namespace
}  // namespace vorna
