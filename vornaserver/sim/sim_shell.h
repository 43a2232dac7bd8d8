/*
 * Serves the Program Files folder given at construction to the shell seam, with a switch that
 * makes the query fail.
 */
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "vornaserver/platform/os/shell.h"

namespace vorna::sim {

class SimShell final : public os::ShellFolder {
 public:
  explicit SimShell(std::string program_files) : program_files_(std::move(program_files)) {}
  bool program_files_folder(std::string& out) override {
    // A failing query returns false and leaves out untouched; fail_ is atomic, so set_failing
    // needs no lock.
    if (fail_) return false;
    std::lock_guard lock(mutex_);
    out = program_files_;
    return true;
  }
  // Fault injection: the shell query fails.
  void set_failing(bool fail) { fail_ = fail; }

 private:
  std::mutex mutex_;
  std::string program_files_;
  std::atomic<bool> fail_{false};
};

}  // namespace vorna::sim
