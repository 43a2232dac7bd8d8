// Test ground for the storage routines: a small machine with two NVMe
// controllers and two SCSI disks, a log capture, and a probe device that
// records exactly what the server sends to it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna::test {

// nvme "fast": SUBNQN, 512-byte blocks, 64 MiB, namespace management, DSM,
// write zeroes, compare, a write cache; nvme "plain": no SUBNQN, 4096-byte
// blocks, 32 MiB, nothing optional. SCSI "sys" holds the C: volume; "data"
// is a spare disk.
extern const char* const kStorageMachine;

// One call the probe device received.
struct ProbeCall {
  std::string kind;  // "open", "ioctl", "read", "write", "seek", "flush"
  std::uint32_t code = 0;
  std::vector<std::uint8_t> in;
  std::uint32_t out_size = 0;
  std::uint64_t offset = 0;  // seek distance or transfer position
  std::uint32_t length = 0;
  std::uint32_t disposition = 0;
};

// Answers a device-control request; the default fails it with error 31.
using ProbeAnswer = std::function<sim::IoResult(std::uint32_t code, const std::uint8_t* in,
                                                std::uint32_t in_size, std::uint8_t* out,
                                                std::uint32_t out_size)>;

class StorageTest : public SimMachineTest {
 protected:
  void SetUp() override;

  // The device path "\\?\probe" opens the probe.
  static constexpr const char* kProbePath = "\\\\?\\probe";
  std::vector<ProbeCall> probe_calls();
  void set_probe_answer(ProbeAnswer answer);

  std::string disk_path(const std::string& disk_id);
  std::string port_path(const std::string& controller_id);

  LogCapture log;

 private:
  struct Probe;
  std::shared_ptr<Probe> probe_;
};

}  // namespace vorna::test
