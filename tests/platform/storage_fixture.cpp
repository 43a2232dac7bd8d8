/*
 * Builds the storage test machine from YAML text and adds a probe device whose every call is
 * logged into one shared Probe. SetUp loads the machine and then registers a device namespace. For
 * the probe path only, that namespace records an "open" and returns a fresh ProbeObject. The
 * ProbeObject gets a copy of the answer taken at open time, so set_probe_answer must run before
 * the open it is meant to affect. The recorder, probe_calls and set_probe_answer all take Probe's
 * mutex, so a test can read or change them while other threads drive the device.
 */
#include "tests/platform/storage_fixture.h"

#include <cstring>

namespace vorna::test {

// use_machine parses this in SetUp. The ids "fast", "plain", "sys" and "data" are the keys that
// port_path and disk_path look up.
const char* const kStorageMachine = R"(
windows:
  windows_directory: 'C:\Windows'
nvme_controllers:
  - id: fast
    pci_address: '0000:3b:00.0'
    slot_address: '0000:3a:02.0'
    numa_node: 1
    vendor_id: 0x1e5a
    serial: 'FAST0001'
    model: 'Test NVMe Fast'
    firmware: 'F1'
    subnqn: 'nqn.2023-06.dev.vornasim:fast'
    oacs: 0x0008
    oncs: 0x000d
    vwc: 1
    write_cache: true
    smart: {temperature: 315, critical_warning: 2, available_spare: 97, spare_threshold: 10, percentage_used: 4}
    namespaces:
      - {nsid: 1, size: 64MiB, lbads: 9, dlfeat: 1, eui64: '1e5a0000000000f1'}
  - id: plain
    pci_address: '0000:5e:00.0'
    slot_address: '0000:5d:00.0'
    vendor_id: 0x1e5a
    subsystem_vendor_id: 0x1e5b
    serial: 'PLAIN002'
    model: 'Test NVMe Plain'
    firmware: 'P2'
    oacs: 0
    oncs: 0
    vwc: 0
    write_cache: false
    namespaces:
      - {nsid: 1, size: 32MiB, lbads: 12, dlfeat: 2}
scsi_disks:
  - id: sys
    vendor: 'SIMSTOR '
    product: 'System Disk     '
    serial: 'SYS1'
    size: 256MiB
    identifiers:
      - {type: t10, ascii: 'SIMSTOR System Disk     SYS1'}
      - {type: naa, hex: '6001e5a00000000000000000000000a1'}
  - id: data
    vendor: 'SIMSTOR '
    product: 'Data Disk       '
    serial: 'DATA2'
    size: 128MiB
    identifiers:
      - {type: t10, ascii: 'SIMSTOR Data Disk       DATA2'}
      - {type: eui64, ascii: '1E5A0000000000D2'}
volumes:
  - guid: '{6b1f3c2e-58a4-4d0e-9b7a-2f41c0e5d9a1}'
    mount_points: ['C:\']
    extents:
      - {disk: sys, offset: 1MiB, length: 255MiB}
)";

// Several holders share it through one shared_ptr: the fixture, the namespace lambda and the
// recorder of each ProbeObject. It therefore lives until the last of them is gone.
struct StorageTest::Probe {
  std::mutex mutex;
  std::vector<ProbeCall> calls;
  ProbeAnswer answer;

  // Locks so that calls arriving on different threads append whole records, one after another.
  void record(ProbeCall call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
};

namespace {

// Has no backing data. position_ only tracks where the next read or write would land, so tests can
// check the offsets the caller used.
class ProbeObject final : public sim::SimObject {
 public:
  ProbeObject(std::function<void(ProbeCall)> record, ProbeAnswer answer)
      : record_(std::move(record)), answer_(std::move(answer)) {}

  sim::IoResult read(void* buffer, sim::DWord length, std::optional<std::uint64_t>) override {
    // Logs the position before advancing. For example, a seek to 512 followed by a 4096-byte read
    // logs offset 512 and length 4096, and the next transfer then starts at 4608.
    record_({"read", 0, {}, 0, position_, length, 0});
    // Every byte read comes back as 0xAB, so the caller always gets a full buffer.
    std::memset(buffer, 0xAB, length);
    position_ += length;
    return sim::IoResult::ok(length);
  }
  sim::IoResult write(const void* buffer, sim::DWord length, std::optional<std::uint64_t>) override {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    // Copies the written bytes into the record's in field, so a test can compare them after the
    // caller's buffer is gone.
    record_({"write", 0, std::vector<std::uint8_t>(bytes, bytes + length), 0, position_, length, 0});
    position_ += length;
    return sim::IoResult::ok(length);
  }
  // The move method is logged in the code field, but the position is set to distance as given,
  // whatever the method.
  sim::DWord seek(std::int64_t distance, sim::DWord method, std::int64_t* at) override {
    record_({"seek", method, {}, 0, static_cast<std::uint64_t>(distance), 0, 0});
    position_ = static_cast<std::uint64_t>(distance);
    if (at) *at = distance;
    return os::err::kSuccess;
  }
  sim::DWord flush() override {
    record_({"flush", 0, {}, 0, 0, 0, 0});
    return os::err::kSuccess;
  }
  sim::IoResult ioctl(sim::DWord code, const void* in, sim::DWord in_size, void* out,
                      sim::DWord out_size, bool) override {
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    // The last three fields (offset, length, disposition) are left at zero. A null input logs an
    // empty vector rather than reading in_size bytes.
    record_({"ioctl", code, bytes ? std::vector<std::uint8_t>(bytes, bytes + in_size)
                                  : std::vector<std::uint8_t>{},
             out_size});
    // Until a test installs an answer, every device-control request fails with kGenFailure.
    if (!answer_) return sim::IoResult::fail(os::err::kGenFailure);
    return answer_(code, bytes, in_size, static_cast<std::uint8_t*>(out), out_size);
  }

 private:
  std::function<void(ProbeCall)> record_;
  ProbeAnswer answer_;
  std::uint64_t position_ = 0;
};

}  // namespace

// The base SetUp runs first, then the machine is loaded. probe_ must exist before the namespace is
// added because the lambda copies the shared_ptr.
void StorageTest::SetUp() {
  SimMachineTest::SetUp();
  use_machine(kStorageMachine);
  probe_ = std::make_shared<Probe>();
  machine().handles().add_device_namespace(
      [probe = probe_](const sim::OpenRequest& request, sim::DWord*) -> std::shared_ptr<sim::SimObject> {
        // Any other path gets nullptr, and the error out-parameter is left as it was.
        if (request.path != kProbePath) return nullptr;
        probe->record({"open", 0, {}, 0, 0, 0, request.disposition});
        ProbeAnswer answer;
        {
          std::lock_guard lock(probe->mutex);
          answer = probe->answer;
        }
        return std::make_shared<ProbeObject>([probe](ProbeCall c) { probe->record(std::move(c)); },
                                             answer);
      });
}

// Returns a copy under the lock, so the test can inspect it while more calls keep arriving.
std::vector<ProbeCall> StorageTest::probe_calls() {
  std::lock_guard lock(probe_->mutex);
  return probe_->calls;
}

void StorageTest::set_probe_answer(ProbeAnswer answer) {
  std::lock_guard lock(probe_->mutex);
  probe_->answer = std::move(answer);
}

// Gives the interface path that the simulated storage assigned to the named disk, for example
// "sys" or "data".
std::string StorageTest::disk_path(const std::string& disk_id) {
  return machine().storage().disk(disk_id)->config().interface_path;
}

// Looks up the port path of an NVMe controller by its YAML id, "fast" or "plain".
std::string StorageTest::port_path(const std::string& controller_id) {
  return machine().storage().nvme_controller(controller_id)->config().port_path;
}

}  // namespace vorna::test
