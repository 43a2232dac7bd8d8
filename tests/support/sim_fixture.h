// Test ground: every case gets its own system root and its own simulated
// machine (virtual clock), installed behind the seams for the case's duration.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vornaserver/sim/machine/sim_machine.h"

namespace vorna::test {

// A fresh folder below the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Builds and installs a machine from `yaml` (the embedded default when empty).
std::unique_ptr<sim::SimMachine> make_machine(const std::filesystem::path& root,
                                              const std::string& yaml = {});

class SimMachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Rebuilds the machine from another description (same root).
  void use_machine(const std::string& yaml);

  sim::SimMachine& machine() { return *machine_; }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  TempDir root_;
  std::unique_ptr<sim::SimMachine> machine_;
};

}  // namespace vorna::test
