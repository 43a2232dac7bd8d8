// A machine of its own per case, with the configuration singleton released
// after the case as the process cleaner does at exit.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/process_cleaner_scope.h"
#include "tests/support/sim_fixture.h"
#include "vornaserver/config/vorna_config.h"

namespace vorna::test {

class ConfigTest : public SimMachineTest {
 protected:
  static constexpr const char* kConfPath = "C:\\Program Files\\Brindlemoor\\conf\\vorna.conf";
  static constexpr std::uint64_t kRunningVersion = 0x102000600A4;

  void TearDown() override {
    release_instance();
    SimMachineTest::TearDown();
  }
  // Drops the process-wide configuration, as a restart would.
  void release_instance() { cleaner_.run(); }

  std::filesystem::path conf_file() const {
    return root() / "Program Files/Brindlemoor/conf/vorna.conf";
  }
  std::string file_bytes() const {
    std::ifstream in(conf_file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void put_file(const std::string& bytes) {
    std::ofstream(conf_file(), std::ios::binary | std::ios::trunc) << bytes;
  }
  void put_message(const vornapi::VornaConfig& message) {
    std::string bytes;
    ASSERT_TRUE(message.SerializeToString(&bytes));
    put_file(bytes);
  }
  vornapi::VornaConfig stored_message() const {
    vornapi::VornaConfig message;
    EXPECT_TRUE(message.ParseFromString(file_bytes()));
    return message;
  }

 private:
  ProcessCleanerScope cleaner_;
};

}  // namespace vorna::test
