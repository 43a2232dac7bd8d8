// Renames, deletions and injected failures of host files on the simulated machine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using namespace os;
using sim::HostFileOp;

const std::string kConf = "C:\\Program Files\\Brindlemoor\\conf\\";

class SimHostFiles : public test::SimMachineTest {
 protected:
  std::filesystem::path host(const std::string& name) const {
    return root() / "Program Files/Brindlemoor/conf" / name;
  }
  void put(const std::string& name, const std::string& text) {
    std::ofstream(host(name), std::ios::binary) << text;
  }
  std::string get(const std::string& name) const {
    std::ifstream in(host(name), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Writes `text` through the seam; false when a step failed.
  bool write(const std::string& name, const std::string& text) {
    const Handle h = io().create_file(kConf + name, access::kGenericWrite, 0,
                                      disposition::kCreateAlways, 0);
    if (h == kInvalidHandle) return false;
    DWord n = 0;
    const bool ok = io().write_file(h, text.data(), static_cast<DWord>(text.size()), &n, nullptr) &&
                    io().flush_file_buffers(h);
    const DWord error = get_last_error();
    io().close_handle(h);
    set_last_error(error);
    return ok;
  }
};

TEST_F(SimHostFiles, MoveReplacesOnlyWhenAsked) {
  put("a", "new");
  put("b", "old");
  EXPECT_FALSE(io().move_file_ex(kConf + "a", kConf + "b", 0));
  EXPECT_EQ(get_last_error(), err::kAlreadyExists);
  EXPECT_EQ(get("b"), "old");

  ASSERT_TRUE(io().move_file_ex(kConf + "a", kConf + "b",
                                move_flag::kReplaceExisting | move_flag::kWriteThrough));
  EXPECT_EQ(get("b"), "new");
  EXPECT_FALSE(std::filesystem::exists(host("a")));

  EXPECT_FALSE(io().move_file_ex(kConf + "a", kConf + "c", 0));
  EXPECT_EQ(get_last_error(), err::kFileNotFound);
  EXPECT_FALSE(io().move_file_ex(kConf + "b", "C:\\nowhere\\c", 0));
  EXPECT_EQ(get_last_error(), err::kPathNotFound);
  EXPECT_FALSE(io().move_file_ex("\\\\.\\PHYSICALDRIVE0", kConf + "c", 0));
  EXPECT_EQ(get_last_error(), err::kInvalidParameter);
}

TEST_F(SimHostFiles, DeleteRemovesFilesButNotFolders) {
  put("a", "x");
  EXPECT_TRUE(io().delete_file(kConf + "a"));
  EXPECT_FALSE(std::filesystem::exists(host("a")));
  EXPECT_FALSE(io().delete_file(kConf + "a"));
  EXPECT_EQ(get_last_error(), err::kFileNotFound);
  EXPECT_FALSE(io().delete_file("C:\\Program Files\\Brindlemoor\\conf"));
  EXPECT_EQ(get_last_error(), err::kAccessDenied);
}

TEST_F(SimHostFiles, InjectedFaultsFailTheChosenCall) {
  constexpr DWord kDiskFull = 112;
  struct Case {
    HostFileOp op;
    std::string left;  // what the file holds after the failed write
  };
  const Case cases[] = {
      {HostFileOp::kCreate, "before"},
      {HostFileOp::kWrite, "012345"},  // a torn write keeps half of its bytes
      {HostFileOp::kFlush, "0123456789ab"},
  };
  for (const auto& c : cases) {
    put("f", "before");
    machine().handles().host_file_faults().clear();
    machine().handles().host_file_faults().fail({c.op, kConf + "f"}, kDiskFull, sim::kAlways);
    EXPECT_FALSE(write("f", "0123456789ab")) << static_cast<int>(c.op);
    EXPECT_EQ(get_last_error(), kDiskFull);
    EXPECT_EQ(get("f"), c.left) << static_cast<int>(c.op);
    EXPECT_TRUE(write("other", "0123456789ab")) << "only the named file fails";
  }

  put("g", "x");
  machine().handles().host_file_faults().clear();
  machine().handles().host_file_faults().fail({HostFileOp::kMove}, kDiskFull, sim::kAlways);
  EXPECT_FALSE(io().move_file_ex(kConf + "g", kConf + "h", move_flag::kReplaceExisting));
  EXPECT_EQ(get_last_error(), kDiskFull);
  EXPECT_TRUE(std::filesystem::exists(host("g")));

  machine().handles().host_file_faults().clear();
  EXPECT_TRUE(io().move_file_ex(kConf + "g", kConf + "h", move_flag::kReplaceExisting));
}

}  // namespace
}  // namespace vorna
