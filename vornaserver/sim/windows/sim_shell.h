// The shell's special folders of the simulated machine.
#pragma once

#include <mutex>
#include <string>

#include "vornaserver/platform/os/shell.h"
#include "vornaserver/platform/os/types.h"
#include "vornaserver/sim/faults/faults.h"

namespace vorna::sim {

enum class ShellCall { kProgramFilesFolder };

inline constexpr FaultName<ShellCall> kShellFaultNames[] = {
    {"program_files_folder", ShellCall::kProgramFilesFolder}};

class SimShell final : public os::ShellFolder {
 public:
  explicit SimShell(std::string program_files) : program_files_(std::move(program_files)) {}
  bool program_files_folder(std::string& out) override {
    if (faults_.take(ShellCall::kProgramFilesFolder)) return false;
    std::lock_guard lock(mutex_);
    out = program_files_;
    return true;
  }
  // A call that a fault is due on fails (the query reports no error code).
  Faults<ShellCall, os::DWord>& faults() { return faults_; }

 private:
  std::mutex mutex_;
  std::string program_files_;
  Faults<ShellCall, os::DWord> faults_;
};

}  // namespace vorna::sim
