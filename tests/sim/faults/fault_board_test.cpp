/*
 * Tests the fault board, which turns a text line into an armed fault. A line names a part, a call
 * and an error code, then optionally how many calls fail and how many calls pass first. A part is
 * either a Faults table with named calls, or a keyed part whose arm and clear callbacks receive a
 * target written after "file:". A line that does not parse returns an error message and arms
 * nothing, and a clear line empties one part or all of them. The last two tests send lines through
 * the simulated machine's board and check each failure through the seams the server calls.
 */
#include "vornaserver/sim/faults/fault_board.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/platform/os/storage_layouts.h"

namespace vorna {
namespace {

enum class Call { kOpen, kRead };
// These are the call names the two table parts accept. An unknown call is reported with this list,
// in this order.
constexpr sim::FaultName<Call> kNames[] = {{"open", Call::kOpen}, {"read", Call::kRead}};

struct Board {
  sim::Faults<Call, os::DWord> dwords;
  sim::Faults<Call, std::int32_t> hresults;
  std::string last_target;
  sim::FaultRequest last_keyed;
  sim::FaultBoard board;

  Board() {
    // Two tables share the names but differ in code type, so the accepted codes follow the type:
    // unsigned DWORD for "disk" and signed 32-bit for "wmi".
    board.add("disk", kNames, dwords);
    board.add("wmi", kNames, hresults);
    sim::FaultBoard::Part keyed;
    keyed.calls = {"write"};
    std::tie(keyed.min_code, keyed.max_code) = sim::FaultBoard::code_range<os::DWord>();
    keyed.arm = [this](std::string_view target, const sim::FaultRequest& f) {
      last_target = std::string(target);
      last_keyed = f;
    };
    keyed.clear = [this] { last_target = "cleared"; };
    // The third argument makes the part keyed, so a line must name it as file:<target>, and
    // parts() lists it that way.
    board.add("file", keyed, true);
  }
};

TEST(FaultBoard, GoodLinesArmWhatTheyName) {
  Board b;
  EXPECT_EQ(b.board.apply("disk read 23"), "");
  EXPECT_EQ(b.dwords.take(Call::kRead), 23u);
  EXPECT_EQ(b.dwords.take(Call::kRead), std::nullopt);  // once by default

  // Surrounding blanks are ignored. 0x1F is 31, armed for 2 failures after 1 call passes.
  EXPECT_EQ(b.board.apply("  disk open 0x1F 2 1 "), "");
  EXPECT_EQ(b.dwords.take(Call::kOpen), std::nullopt);  // one call passes first
  EXPECT_EQ(b.dwords.take(Call::kOpen), 31u);
  EXPECT_EQ(b.dwords.take(Call::kOpen), 31u);
  EXPECT_EQ(b.dwords.take(Call::kOpen), std::nullopt);

  EXPECT_EQ(b.board.apply("disk open 5 always"), "");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b.dwords.take(Call::kOpen), 5u);

  // An HRESULT may be written as its bit pattern or as a negative number.
  EXPECT_EQ(b.board.apply("wmi read 0x80041010"), "");
  EXPECT_EQ(b.hresults.take(Call::kRead), static_cast<std::int32_t>(0x80041010u));
  // -2147217392 plus 2^32 is 2147749904, which is 0x80041010, so both spellings arm the same
  // value.
  EXPECT_EQ(b.board.apply("wmi read -2147217392"), "");
  EXPECT_EQ(b.hresults.take(Call::kRead), static_cast<std::int32_t>(0x80041010u));

  // A target with blanks is quoted as a whole word.
  EXPECT_EQ(b.board.apply(R"("file:C:\Program Files\x.conf" write 112 3)"), "");
  EXPECT_EQ(b.last_target, "C:\\Program Files\\x.conf");
  EXPECT_EQ(b.last_keyed.code, 112);
  EXPECT_EQ(b.last_keyed.times, 3);

  EXPECT_EQ(b.board.apply("clear disk"), "");
  EXPECT_EQ(b.dwords.take(Call::kOpen), std::nullopt);
  EXPECT_EQ(b.board.apply("wmi read 1 always"), "");
  // A bare clear empties every part: both tables, and the keyed part through its clear callback.
  EXPECT_EQ(b.board.apply("clear"), "");
  EXPECT_EQ(b.hresults.take(Call::kRead), std::nullopt);
  EXPECT_EQ(b.last_target, "cleared");
}

TEST(FaultBoard, BadLinesSayWhatIsWrongAndArmNothing) {
  // "file write 5" is an unknown part because a keyed part is only known as "file:" followed by a
  // target. -1 and 0x100000000 fall outside a DWORD, and 0x100000000 is outside the signed range
  // of wmi too.
  const std::pair<const char*, const char*> cases[] = {
      {"", "a fault line reads"},
      {"disk read", "a fault line reads"},
      {"disk read 5 1 0 extra", "a fault line reads"},
      {"tape read 5", "unknown part 'tape'"},
      {"disk seek 5", "part 'disk' has no call 'seek' (calls: open, read)"},
      {"disk read five", "error code 'five' is not a number"},
      {"disk read -1", "out of range for part 'disk'"},
      {"disk read 0x100000000", "out of range for part 'disk'"},
      {"wmi read 0x100000000", "out of range for part 'wmi'"},
      {"disk read 5 0", "times '0' is not a positive count or 'always'"},
      {"disk read 5 -3", "times '-3'"},
      {"disk read 5 never", "times 'never'"},
      {"disk read 5 1 -1", "after '-1' is not a count of calls"},
      {"disk read 5 1 x", "after 'x'"},
      {"file write 5", "unknown part 'file'"},
      {"file: write 5", "part 'file:' needs a target"},
      {"\"file:C:\\a write 5", "a quote is not closed"},
      {"clear tape", "unknown part 'tape'"},
      {"clear disk wmi", "a clear line reads"},
  };
  for (const auto& [line, message] : cases) {
    // Each line gets a fresh board, so nothing armed by an earlier case can hide a failure to
    // refuse this one.
    Board b;
    const std::string error = b.board.apply(line);
    EXPECT_NE(error.find(message), std::string::npos) << line << " -> " << error;
    EXPECT_FALSE(b.dwords.armed(Call::kRead)) << line;
    EXPECT_FALSE(b.dwords.armed(Call::kOpen)) << line;
    EXPECT_FALSE(b.hresults.armed(Call::kRead)) << line;
    EXPECT_TRUE(b.last_target.empty()) << line;
  }
}

TEST(FaultBoard, APartNameIsTakenOnce) {
  Board b;
  sim::Faults<Call, os::DWord> other;
  // A part under a taken name is refused, and parts() keeps registration order.
  EXPECT_FALSE(b.board.add("disk", kNames, other));
  EXPECT_EQ(b.board.parts(), (std::vector<std::string>{"disk", "wmi", "file:<target>"}));
}

// Each part of the machine: a line arms the same fault as the direct call,
// seen through the seam the server uses.
class MachineFaultLines : public test::SimMachineTest {
 protected:
  // The assertion makes sure the line parsed, so a later failure means the armed fault itself
  // misbehaved.
  void arm(const std::string& line) { ASSERT_EQ(machine().faults().apply(line), "") << line; }
};

TEST_F(MachineFaultLines, EveryPartTakesItsLines) {
  using namespace os;
  struct Case {
    const char* line;
    std::function<bool()> fails;  // makes the call, true when it failed as armed
  };
  const std::string conf = "C:\\Program Files\\Brindlemoor\\conf\\f.txt";
  const Case cases[] = {
      {"shell program_files_folder 1", [] {
         std::string out;
         return !os::shell().program_files_folder(out);
       }},
      {"registry create_key 5", [] {
         os::RegistryKey key = 0;
         return os::registry().create_key(os::kHkeyLocalMachine, "SOFTWARE\\X", 0, 0, &key, nullptr) == 5;
       }},
      {"wmi initialize_com 0x80004005", [] { return os::wmi().initialize_com() == static_cast<HResult>(0x80004005u); }},
      {"device_tree get_class_devs 13", [] {
         const bool failed = os::devices().get_class_devs(&interface_class::kDisk, digcf::kDeviceInterface) ==
                             kInvalidDevInfoSet;
         return failed && get_last_error() == 13u;
       }},
      {"volumes windows_directory 21", [] {
         WString out;
         return !os::volumes().windows_directory(out) && get_last_error() == 21u;
       }},
      {"\"file:C:\\Program Files\\Brindlemoor\\conf\\F.TXT\" create 112", [&] {
         const Handle h = io().create_file(conf, access::kGenericWrite, 0, disposition::kCreateAlways, 0);
         if (h != kInvalidHandle) io().close_handle(h);
         return h == kInvalidHandle && get_last_error() == 112u;
       }},
      {"file:* delete 32", [&] { return !io().delete_file(conf) && get_last_error() == 32u; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    arm(c.line);
    EXPECT_TRUE(c.fails());
    // Each line arms a single failure, so the same call made again succeeds.
    EXPECT_FALSE(c.fails()) << "armed for one call only";
  }
}

TEST_F(MachineFaultLines, DevicesVolumesAndTheDriverTakeTheirLines) {
  using namespace os;
  auto& storage = machine().storage();
  // The device-id query fails with 1117 twice, but only after one call with an after count of 1
  // has passed.
  arm("sys query_device_id 1117 2 1");
  arm("nvme0 write 5 always");
  const auto& requests = storage.faults("sys")->requests();
  EXPECT_TRUE(requests.armed({storage::ioctl::kQueryProperty, storage::property::kDeviceId}));
  EXPECT_EQ(storage.faults("sys")->request_error(storage::ioctl::kQueryProperty, storage::property::kDeviceId),
            std::nullopt);  // `after` lets one pass
  EXPECT_EQ(storage.faults("sys")->request_error(storage::ioctl::kQueryProperty, storage::property::kDeviceId),
            1117u);
  EXPECT_EQ(storage.faults("nvme0")->io_error(true, 0, 512), 5u);
  // "write" fails only writes; a read of the same range still succeeds.
  EXPECT_EQ(storage.faults("nvme0")->io_error(false, 0, 512), std::nullopt);
  arm("clear nvme0");
  EXPECT_EQ(storage.faults("nvme0")->io_error(true, 0, 512), std::nullopt);

  const auto volume = storage.volumes().front();
  // The volume is targeted by the part of its name from the opening brace on.
  const std::string guid = volume->name().substr(volume->name().find('{'));
  arm("volume:" + guid + " lock 5");
  EXPECT_TRUE(volume->faults().armed(sim::VolumeRequest::kLock));

  // Driver calls are named by request name, and a name the driver lacks gives an error.
  arm("kernel_driver IOCTL_GET_VERSION 31");
  EXPECT_TRUE(machine().kernel_driver()->faults().armed(driver::IOCTL_GET_VERSION));
  EXPECT_NE(machine().faults().apply("kernel_driver IOCTL_NOT_THERE 31"), "");

  // Only malloc is armed; free is left alone.
  arm("gpu malloc 2 always");
  EXPECT_TRUE(machine().gpu().faults().armed(sim::GpuCall::kMalloc));
  EXPECT_FALSE(machine().gpu().faults().armed(sim::GpuCall::kFree));
}

}  // namespace
}  // namespace vorna
