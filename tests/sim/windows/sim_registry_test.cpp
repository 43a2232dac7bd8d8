/*
 * Tests the simulated registry through the os::registry() seam, on a machine whose description
 * holds one key with a DWORD value and a string value. Reads follow RegGetValue rules:
 * case-insensitive key and value names, type restriction, size reporting when the buffer is short,
 * and errors for missing values, missing keys and bad handles. Writes need a key opened with
 * set-value access. Values written persist under the state root when the machine is built again
 * over the same description.
 */
#include "vornaserver/sim/windows/sim_registry.h"

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

namespace err = os::err;
namespace reg = os::reg;

constexpr const char* kRegistryMachine = R"(
registry:
  'HKLM\SOFTWARE\Test':
    Count: {dword: 7}
    Label: 'seven'
)";

class SimRegistryTest : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    use_machine(kRegistryMachine);
  }
  // Shorthand for the process registry seam the code under test uses.
  os::Registry& registry() { return os::registry(); }
};

TEST_F(SimRegistryTest, ReadsAsRegGetValueDoes) {
  // size starts as the 4-byte DWORD buffer and is updated by the call.
  os::DWord type = 0, value = 0, size = 4;
  EXPECT_EQ(registry().get_value(os::kHkeyLocalMachine, "software\\test", "count",
                                 reg::kRestrictDword, &type, &value, &size),
            err::kSuccess);
  EXPECT_EQ(type, reg::kTypeDword);
  EXPECT_EQ(value, 7u);

  // Three bytes cannot hold "seven" and its NUL, so the call returns kMoreData and raises size to
  // the bytes needed.
  char text[3];
  size = sizeof text;
  EXPECT_EQ(registry().get_value(os::kHkeyLocalMachine, "SOFTWARE\\Test", "Label",
                                 reg::kRestrictSz, nullptr, text, &size),
            err::kMoreData);
  EXPECT_EQ(size, 6u);  // "seven" and its terminator
  // A string value asked for with kRestrictDword returns kErrorUnsupportedType; it is not
  // converted.
  EXPECT_EQ(registry().get_value(os::kHkeyLocalMachine, "SOFTWARE\\Test", "Label",
                                 reg::kRestrictDword, nullptr, &value, &size),
            os::kErrorUnsupportedType);
  EXPECT_EQ(registry().get_value(os::kHkeyLocalMachine, "SOFTWARE\\Test", "Absent",
                                 reg::kRestrictDword, nullptr, &value, &size),
            err::kFileNotFound);
  // A missing key reports kFileNotFound, the same as a missing value.
  EXPECT_EQ(registry().get_value(os::kHkeyLocalMachine, "SOFTWARE\\Nowhere", "Count",
                                 reg::kRestrictDword, nullptr, &value, &size),
            err::kFileNotFound);
  // A handle that is neither a predefined root nor one returned by create_key fails with
  // kInvalidHandle.
  EXPECT_EQ(registry().get_value(0x1234, "", "Count", reg::kRestrictDword, nullptr, &value,
                                 &size),
            err::kInvalidHandle);
}

TEST_F(SimRegistryTest, WritesNeedAKeyOpenedForSettingAndPersist) {
  os::RegistryKey key = 0;
  os::DWord disposition = 0;
  const os::DWord nine = 9;
  // With only kQueryValue access the existing key opens, but set_value on it is refused with
  // kAccessDenied.
  ASSERT_EQ(registry().create_key(os::kHkeyLocalMachine, "SOFTWARE\\Test", reg::kOptionNonVolatile,
                                  reg::kQueryValue, &key, &disposition),
            err::kSuccess);
  EXPECT_EQ(disposition, reg::kOpenedExistingKey);
  EXPECT_EQ(registry().set_value(key, "Count", reg::kTypeDword, &nine, 4), err::kAccessDenied);
  EXPECT_EQ(registry().close_key(key), err::kSuccess);
  // Once closed, the handle is invalid, so closing it again fails.
  EXPECT_EQ(registry().close_key(key), err::kInvalidHandle);

  // Creates both missing levels, New and Deep, in one call, and reports kCreatedNewKey.
  ASSERT_EQ(registry().create_key(os::kHkeyLocalMachine, "SOFTWARE\\New\\Deep",
                                  reg::kOptionNonVolatile, reg::kSetValue, &key, &disposition),
            err::kSuccess);
  EXPECT_EQ(disposition, reg::kCreatedNewKey);
  // Two bytes are too few for a DWORD, so set_value rejects the write with kInvalidParameter.
  EXPECT_EQ(registry().set_value(key, "Count", reg::kTypeDword, &nine, 2), err::kInvalidParameter);
  EXPECT_EQ(registry().set_value(key, "Count", reg::kTypeDword, &nine, 4), err::kSuccess);
  registry().close_key(key);

  // A machine built again on the same root keeps what was written, over the description.
  use_machine(kRegistryMachine);
  // The root is accepted spelled out or as HKLM. Test\Count is still 7 because the write to it was
  // refused.
  EXPECT_EQ(machine().registry().dword("HKEY_LOCAL_MACHINE\\SOFTWARE\\New\\Deep", "Count"), 9u);
  EXPECT_EQ(machine().registry().dword("HKLM\\SOFTWARE\\Test", "Count"), 7u);
}

}  // namespace
}  // namespace vorna
