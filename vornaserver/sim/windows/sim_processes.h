// Process creation on the simulated machine. Nothing ever runs on the host:
// a command line starts a scripted program from the table when its program
// name is there, and fails as "file not found" otherwise (the table is empty
// by default). Every command line asked for is recorded.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vornaserver/platform/os/process.h"
#include "vornaserver/sim/windows/sim_handles.h"

namespace vorna::sim {

// What a scripted program writes its standard output to; write() blocks while
// the pipe is full and fails once nobody reads any more.
class ProgramOutput {
 public:
  explicit ProgramOutput(std::shared_ptr<SimObject> target) : target_(std::move(target)) {}
  bool write(std::string_view bytes);

 private:
  std::shared_ptr<SimObject> target_;
};

// A scripted program: the whole command line split into arguments (argv[0]
// included); returns the exit code.
using ScriptedProgram =
    std::function<DWord(const std::vector<std::string>& argv, ProgramOutput& out)>;

class SimProcesses final : public os::ProcessLauncher {
 public:
  explicit SimProcesses(SimHandles& handles) : handles_(handles) {}

  bool create_process(std::string_view command_line, os::Handle std_output,
                      os::ProcessInformation* info) override;
  bool get_exit_code_process(os::Handle process, DWord* exit_code) override;

  // Registers `program` under `name` (letter case and a trailing ".exe" do not matter).
  void add_program(std::string name, ScriptedProgram program);
  void remove_program(std::string_view name);
  // Every command line create_process was asked to run, in order.
  std::vector<std::string> command_log() const;

  // Splits a command line the way the host's C runtime does: blanks separate
  // arguments, double quotes group them.
  static std::vector<std::string> split_command_line(std::string_view command_line);
  // The table key of a program: its file name, lower case, without ".exe".
  static std::string program_key(std::string_view program);

 private:
  SimHandles& handles_;
  mutable std::mutex mutex_;
  std::map<std::string, ScriptedProgram> programs_;
  std::vector<std::string> log_;
  DWord next_pid_ = 1000;
};

}  // namespace vorna::sim
