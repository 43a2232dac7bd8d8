/*
 * Tests of the simulated device tree's driver list and driver install, and of when SimDeviceEvents
 * delivers events. The fixture adds one PCI device with a storage-port interface and one
 * compatible driver. It opens that interface into a device information set and resolves the
 * device's DevInfoData, and TearDown destroys the set. The detail test checks the driver-detail
 * buffer byte by byte, using text_at and u32_at.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

namespace layout = os::driver_detail;

// Reads a UTF-16 string from offset up to its NUL and keeps only the low byte of each unit. This
// is enough for the ASCII strings checked here.
std::string text_at(const std::vector<std::uint8_t>& bytes, size_t offset) {
  std::string text;
  for (size_t k = offset; k + 1 < bytes.size() && (bytes[k] | bytes[k + 1]) != 0; k += 2) {
    text.push_back(static_cast<char>(bytes[k]));
  }
  return text;
}

// Copies 4 bytes in native byte order. offset + 4 must lie within bytes.
std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, size_t offset) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

class SimDriverList : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    sim::SimDeviceSpec spec;
    spec.instance_id = "PCI\\VEN_1D82&DEV_0101\\1";
    spec.interfaces.push_back({os::interface_class::kStoragePort, "\\\\?\\pci#one", true, {}});
    spec.compatible_drivers.push_back({"Driver One", "C:\\Windows\\INF\\one.inf", "Maker",
                                       "Provider", "One_Inst",
                                       {"PCI\\VEN_1D82&DEV_0101", "PCI\\CC_010802"}, false});
    ASSERT_TRUE(machine().device_tree().add_device(spec));
    set_ = tree().create_device_info_list();
    ASSERT_TRUE(tree().open_device_interface(set_, u"\\\\?\\pci#one", 0, &iface_));
    os::DWord required = 0;
    // Called only to fill device_. The requested detail buffer is not needed, so its result is
    // ignored.
    tree().get_device_interface_detail(set_, iface_, nullptr, 0, &required, &device_);
  }
  void TearDown() override {
    tree().destroy_device_info_list(set_);
    test::SimMachineTest::TearDown();
  }
  os::DeviceTree& tree() { return os::devices(); }

  os::DevInfoSet set_ = os::kInvalidDevInfoSet;
  os::DeviceInterfaceData iface_;
  os::DevInfoData device_;
};

TEST_F(SimDriverList, TheDetailIsLaidOutAsOnTheHost) {
  os::DriverInfoData driver;
  EXPECT_FALSE(tree().enum_driver_info(set_, device_, os::spdit::kCompatDriver, 0, &driver));
  EXPECT_EQ(os::get_last_error(), os::err::kNoMoreItems);  // no list built yet
  ASSERT_TRUE(tree().build_driver_info_list(set_, device_, os::spdit::kCompatDriver));
  ASSERT_TRUE(tree().enum_driver_info(set_, device_, os::spdit::kCompatDriver, 0, &driver));
  EXPECT_EQ(driver.description, u"Driver One");
  // Index 1 is past the single driver. The check passes only if the call fails with kNoMoreItems.
  EXPECT_FALSE(tree().enum_driver_info(set_, device_, os::spdit::kCompatDriver, 1, &driver) ||
               os::get_last_error() != os::err::kNoMoreItems);
  // Entry 0 is read back into driver, so the detail calls below work on the first driver whatever
  // the index-1 call left in it.
  tree().enum_driver_info(set_, device_, os::spdit::kCompatDriver, 0, &driver);

  // "PCI\VEN_1D82&DEV_0101" (21) + NUL, "PCI\CC_010802" (13) + NUL, final NUL.
  const os::DWord expected = layout::kHardwareIdOffset + 2 * (22 + 14 + 1);
  os::DWord required = 0;
  EXPECT_FALSE(tree().get_driver_info_detail(set_, device_, driver, nullptr, 0, &required));
  EXPECT_EQ(os::get_last_error(), os::err::kInsufficientBuffer);
  EXPECT_EQ(required, expected);

  std::vector<std::uint8_t> bytes(expected, 0xCC);
  // A size field of 8 does not match the detail structure, so the buffer is refused as a bad user
  // buffer.
  const std::uint32_t wrong = 8;
  std::memcpy(bytes.data(), &wrong, 4);
  EXPECT_FALSE(tree().get_driver_info_detail(set_, device_, driver, bytes.data(), expected, &required));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidUserBuffer);

  const std::uint32_t size_field = layout::kFixedSize;
  std::memcpy(bytes.data(), &size_field, 4);
  // Room for the fixed part only: filled, but the call asks for more.
  EXPECT_FALSE(tree().get_driver_info_detail(set_, device_, driver, bytes.data(), layout::kFixedSize, &required));
  EXPECT_EQ(os::get_last_error(), os::err::kInsufficientBuffer);
  EXPECT_EQ(text_at(bytes, layout::kInfFileNameOffset), "C:\\Windows\\INF\\one.inf");

  ASSERT_TRUE(tree().get_driver_info_detail(set_, device_, driver, bytes.data(), expected, &required));
  EXPECT_EQ(u32_at(bytes, 0), 1584u);
  EXPECT_EQ(u32_at(bytes, 12), 22u);  // compatible ids start after the hardware id
  EXPECT_EQ(u32_at(bytes, 16), 15u);
  EXPECT_EQ(text_at(bytes, 32), "One_Inst");
  EXPECT_EQ(text_at(bytes, 544), "C:\\Windows\\INF\\one.inf");
  EXPECT_EQ(text_at(bytes, 1064), "Driver One");
  EXPECT_EQ(text_at(bytes, 1576), "PCI\\VEN_1D82&DEV_0101");
  // The hardware ID takes 22 UTF-16 units with its NUL, 44 bytes, so the compatible ID follows at
  // 1576 + 44.
  EXPECT_EQ(text_at(bytes, 1576 + 44), "PCI\\CC_010802");
  EXPECT_EQ(bytes[expected - 1], 0);
  EXPECT_EQ(bytes[expected - 2], 0);
}

TEST_F(SimDriverList, InstallingNeedsADriverOfTheBuiltList) {
  bool reboot = true;
  // With no driver given and none selected, the install fails as kNoDriverSelected.
  EXPECT_FALSE(tree().install_device(set_, device_, nullptr, 0, &reboot));
  EXPECT_EQ(os::get_last_error(), os::err::kNoDriverSelected);
  os::DriverInfoData stranger;
  // A nonzero reserved field marks a DriverInfoData that did not come from the built list, so it
  // is refused as a bad parameter.
  stranger.reserved = 1;
  EXPECT_FALSE(tree().install_device(set_, device_, &stranger, 0, &reboot));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidParameter);

  ASSERT_TRUE(tree().build_driver_info_list(set_, device_, os::spdit::kCompatDriver));
  os::DriverInfoData driver;
  ASSERT_TRUE(tree().enum_driver_info(set_, device_, os::spdit::kCompatDriver, 0, &driver));
  // Flag 0x100 is not accepted, so the install fails before any driver is installed.
  EXPECT_FALSE(tree().install_device(set_, device_, &driver, 0x100, &reboot));
  EXPECT_EQ(os::get_last_error(), os::err::kInvalidFlags);
  ASSERT_TRUE(tree().install_device(set_, device_, &driver, 0, &reboot));
  EXPECT_FALSE(reboot);
  // A successful install records the INF name, without its directory, as the device's driver INF
  // path.
  const auto inf = machine().device_tree().property("PCI\\VEN_1D82&DEV_0101\\1",
                                                    os::devpkey::kDriverInfPath);
  EXPECT_EQ(inf, sim::PropertyValue::string("one.inf"));
}

TEST(SimDeviceEvents, DeliversLaterOnTheMachinesThread) {
  sim::SimDeviceEvents events;
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> seen;
  // subscribe returns an id, and unsubscribe later removes the callback by that id.
  const int id = events.subscribe([&](const sim::SimDeviceEvent& e) {
    std::lock_guard lock(mutex);
    seen.emplace_back(std::this_thread::get_id(), e.path);
  });
  events.post({sim::SimDeviceEvent::Kind::kInterfaceArrival, os::interface_class::kDisk, "a"});
  events.post({sim::SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kDisk, "b"});
  events.wait_idle();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(seen.size(), 2u);
    // The callback runs on the events object's own thread, not on the thread that posted the
    // event.
    EXPECT_NE(seen[0].first, std::this_thread::get_id());
    EXPECT_EQ(seen[1].second, "b");
  }
  events.unsubscribe(id);
  events.post({sim::SimDeviceEvent::Kind::kInterfaceArrival, os::interface_class::kDisk, "c"});
  events.wait_idle();
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen.size(), 2u);
  // The third event is not delivered, because the callback was unsubscribed, but history still
  // keeps all three posts.
  EXPECT_EQ(events.history().size(), 3u);
}

}  // namespace
}  // namespace vorna
