/*
 * Checks that each install path getter joins the Program Files folder, as the simulated shell
 * reports it, with a fixed product suffix. It also checks that a failed folder query leaves only
 * the suffix, leading backslash included.
 */
#include "vornaserver/base/install_paths.h"

#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

class InstallPaths : public test::SimMachineTest {};

TEST_F(InstallPaths, KeepTheirWindowsTextBelowProgramFiles) {
  // Directory getters end in a backslash so a file name can be appended; file getters do not.
  const std::pair<std::string, std::string> cases[] = {
      {get_conf_path(), "C:\\Program Files\\Brindlemoor\\conf\\vorna.conf"},
      {get_log_dir(), "C:\\Program Files\\Brindlemoor\\logs\\"},
      {get_event_db_path(), "C:\\Program Files\\Brindlemoor\\conf\\event.db"},
      {get_led_conf_dir(), "C:\\Program Files\\Brindlemoor\\led_conf\\"},
      {get_led_vendor_conf_path(), "C:\\Program Files\\Brindlemoor\\led_conf\\vendor.yaml"},
      {get_log_path(), "C:\\Program Files\\Brindlemoor\\logs\\vorna_server.log"},
      {get_server_conf_path(), "C:\\Program Files\\Brindlemoor\\conf\\vornaserver.conf"},
      {get_stdout_log_path(), "C:\\Program Files\\Brindlemoor\\logs\\vorna_server.stdout.log"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST_F(InstallPaths, FailedShellQueryLeavesTheBareSuffix) {
  // Every query for the Program Files folder now fails, so the prefix comes out empty.
  machine().shell().faults().fail(sim::ShellCall::kProgramFilesFolder, 1, sim::kAlways);
  EXPECT_EQ(get_conf_path(), "\\Brindlemoor\\conf\\vorna.conf");
  EXPECT_EQ(get_log_dir(), "\\Brindlemoor\\logs\\");
}

}  // namespace
}  // namespace vorna
