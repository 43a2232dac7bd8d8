#include "vornaserver/platform/exec.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>

#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

constexpr os::DWord kPieceSize = 64;

// Both pipe ends are released however os_exec is left.
struct PipeEnds {
  os::Handle read = os::kInvalidHandle;
  os::Handle write = os::kInvalidHandle;
  ~PipeEnds() {
    close_handle_slot(&read);
    close_handle_slot(&write);
  }
};

}  // namespace

int os_exec(const std::string& command_line, std::string& output, std::uint32_t* exit_code) {
  PipeEnds pipe;
  if (!os::io().create_pipe(&pipe.read, &pipe.write, 0)) {
    spdlog::error("Create stdout pipe pair failed.({})\n", os::get_last_error());
    return -os::kENOSYS;
  }
  os::ProcessInformation process;
  if (!os::processes().create_process(command_line, pipe.write, &process)) {
    const auto error = os::get_last_error();
    spdlog::debug("os_exec ({})\n", command_line);
    spdlog::error("os_exec launch failed. ({})\n", error);
    return -os::kENOSYS;
  }
  // Our copy of the write end must go, or the pipe never reports its end.
  close_handle_slot(&pipe.write);
  close_handle_slot(&process.thread);

  output.clear();
  char piece[kPieceSize + 1];
  for (;;) {
    std::memset(piece, 0, sizeof piece);
    os::DWord got = 0;
    if (!os::io().read_file(pipe.read, piece, kPieceSize, &got, nullptr) || got == 0) break;
    output.append(piece, ::strnlen(piece, got));  // each piece ends at its first zero byte
  }

  os::io().wait_for_single_object(process.process, os::kInfinite);
  os::DWord code = 0;
  if (!os::processes().get_exit_code_process(process.process, &code)) code = 0;
  if (exit_code != nullptr) *exit_code = code;
  close_handle_slot(&process.process);
  return 0;
}

void close_handle_slot(os::Handle* slot) {
  if (slot == nullptr || !os::is_valid_handle(*slot)) return;
  os::io().close_handle(*slot);
  *slot = os::kInvalidHandle;
}

int platform_unsupported_op(...) { return -os::kEOPNOTSUPP; }
int platform_unsupported(...) { return os::kFailed; }

// A negative count would be a wait of weeks as a Windows DWORD; it is no wait.
void sleep_seconds(std::int32_t n) {
  os::clock().sleep(std::chrono::milliseconds(std::int64_t{n > 0 ? n : 0} * 1000));
}
void sleep_ms(std::int32_t n) { os::clock().sleep(std::chrono::milliseconds(n > 0 ? n : 0)); }

}  // namespace vorna
