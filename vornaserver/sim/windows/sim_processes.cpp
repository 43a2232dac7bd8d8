/*
 * Runs scripted programs on their own threads in place of host processes. create_process records
 * the command line, looks the program up by its key, and inserts a process object and a thread
 * object into the handle table. The process object runs the program at once and signals waiters
 * when it returns. The program writes through ProgramOutput into whatever object the
 * standard-output handle named.
 */
#include "vornaserver/sim/windows/sim_processes.h"

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <thread>

#include "vornaserver/sim/windows/sim_last_error.h"

namespace vorna::sim {
namespace {

// A running scripted program. Waiting on it waits for the program to return.
class SimProcess final : public SimObject {
 public:
  // thread_ is declared last, so the mutex, condition variable and flags are already built when
  // this thread starts running.
  SimProcess(ScriptedProgram program, std::vector<std::string> argv,
             std::shared_ptr<SimObject> output)
      : thread_([this, program = std::move(program), argv = std::move(argv),
                 output = std::move(output)]() mutable {
          DWord code;
          {
            // The output wrapper lives only in this scope, so the program's reference to the write
            // end is dropped before done_ is set and waiters wake.
            ProgramOutput out(std::move(output));
            code = program(argv, out);
          }  // the program's end of the pipe closes with it
          std::lock_guard lock(mutex_);
          exit_code_ = code;
          done_ = true;
          ended_.notify_all();
        }) {}
  // Destroying the process object waits for the program to return.
  ~SimProcess() override { thread_.join(); }

  DWord wait(std::optional<std::chrono::milliseconds> timeout) override {
    std::unique_lock lock(mutex_);
    if (!timeout) {
      ended_.wait(lock, [&] { return done_; });
      return os::kWaitObject0;
    }
    return ended_.wait_for(lock, *timeout, [&] { return done_; }) ? os::kWaitObject0
                                                                  : os::kWaitTimeout;
  }
  DWord exit_code() {
    std::lock_guard lock(mutex_);
    return done_ ? exit_code_ : os::kStillActive;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  DWord exit_code_ = 0;
  std::thread thread_;
};

// The process's primary thread: only ever closed by the server.
class SimThread final : public SimObject {};

}  // namespace

bool ProgramOutput::write(std::string_view bytes) {
  if (!target_) return false;
  while (!bytes.empty()) {
    // Writes go out in pieces of at most 1 << 20 bytes, and a short write just advances: a 3 MiB
    // string takes at least three writes.
    const auto chunk = static_cast<DWord>(std::min<size_t>(bytes.size(), 1u << 20));
    const auto r = target_->write(bytes.data(), chunk, std::nullopt);
    if (r.error != os::err::kSuccess || r.transferred == 0) return false;
    bytes.remove_prefix(r.transferred);
  }
  return true;
}

std::vector<std::string> SimProcesses::split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::string current;
  bool in_quotes = false;
  bool have = false;
  for (char c : line) {
    if (c == '"') {
      // Quotes only toggle grouping and are dropped, but they mark an argument as present: the
      // line a "b c" "" gives a, b c and an empty string.
      in_quotes = !in_quotes;
      have = true;
    } else if ((c == ' ' || c == '\t') && !in_quotes) {
      if (have) args.push_back(std::move(current));
      current.clear();
      // Runs of blanks outside quotes produce no empty arguments, because have is false after the
      // first blank.
      have = false;
    } else {
      current.push_back(c);
      have = true;
    }
  }
  if (have) args.push_back(std::move(current));
  return args;
}

std::string SimProcesses::program_key(std::string_view program) {
  const auto slash = program.find_last_of("\\/");
  if (slash != std::string_view::npos) program.remove_prefix(slash + 1);
  std::string key;
  for (char c : program) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  // ".exe" is removed only when a name precedes it: C:\Tools\Foo.EXE gives foo, while .exe alone
  // stays.
  if (key.size() > 4 && key.ends_with(".exe")) key.resize(key.size() - 4);
  return key;
}

bool SimProcesses::create_process(std::string_view command_line, os::Handle std_output,
                                  os::ProcessInformation* info) {
  auto argv = split_command_line(command_line);
  ScriptedProgram program;
  DWord pid = 0;
  {
    std::lock_guard lock(mutex_);
    log_.emplace_back(command_line);
    if (!argv.empty()) {
      auto it = programs_.find(program_key(argv.front()));
      if (it != programs_.end()) program = it->second;
    }
    // Every command line is logged and consumes a process id, even when no program matches; the
    // first launch gets 1004 and its thread 1005.
    pid = next_pid_ += 4;
  }
  if (!program) {
    return fail_with(os::err::kFileNotFound);
  }
  auto output = handles_.lookup(std_output);  // inherited: the child holds its own reference
  auto process = std::make_shared<SimProcess>(std::move(program), std::move(argv), output);
  info->process = handles_.insert(process);
  info->thread = handles_.insert(std::make_shared<SimThread>());
  info->process_id = pid;
  info->thread_id = pid + 1;
  return succeed();
}

bool SimProcesses::get_exit_code_process(os::Handle h, DWord* exit_code) {
  auto process = std::dynamic_pointer_cast<SimProcess>(handles_.lookup(h));
  if (!process) {
    return fail_with(os::err::kInvalidHandle);
  }
  *exit_code = process->exit_code();
  return true;
}

void SimProcesses::add_program(std::string name, ScriptedProgram program) {
  std::lock_guard lock(mutex_);
  programs_[program_key(name)] = std::move(program);
}

void SimProcesses::remove_program(std::string_view name) {
  std::lock_guard lock(mutex_);
  programs_.erase(program_key(name));
}

std::vector<std::string> SimProcesses::command_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

}  // namespace vorna::sim
