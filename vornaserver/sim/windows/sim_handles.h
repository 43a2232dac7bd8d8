// The simulated machine's handle table: the HandleIo seam over SimObjects.
// Plain Windows paths open host files below the system root; device paths
// ("\\?\..." and "\\.\...") are offered to the registered device namespaces.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/platform/os/handle_io.h"
#include "vornaserver/sim/windows/sim_host_file_faults.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

struct OpenRequest {
  std::string path;  // as the caller wrote it
  DWord access = 0;
  DWord share = 0;
  DWord disposition = 0;
  DWord flags = 0;
  bool overlapped() const { return (flags & os::file_flag::kOverlapped) != 0; }
};

// Claims the device paths it knows: returns null with `error` left at 0 to pass
// the path on, null with `error` set to refuse it, or the opened object.
using DeviceNamespace =
    std::function<std::shared_ptr<SimObject>(const OpenRequest& request, DWord* error)>;

class SimHandles final : public os::HandleIo {
 public:
  SimHandles() = default;

  os::Handle create_file(std::string_view path, DWord access, DWord share, DWord disposition,
                         DWord flags) override;
  bool read_file(os::Handle h, void* buffer, DWord length, DWord* transferred,
                 os::Overlapped* overlapped) override;
  bool write_file(os::Handle h, const void* buffer, DWord length, DWord* transferred,
                  os::Overlapped* overlapped) override;
  bool set_file_pointer(os::Handle h, std::int64_t distance, std::int64_t* new_position,
                        DWord move_method) override;
  bool flush_file_buffers(os::Handle h) override;
  bool device_io_control(os::Handle h, DWord code, const void* in, DWord in_size, void* out,
                         DWord out_size, DWord* returned, os::Overlapped* overlapped) override;
  bool get_overlapped_result(os::Handle h, os::Overlapped* overlapped, DWord* transferred,
                             bool wait) override;
  bool close_handle(os::Handle h) override;
  bool create_pipe(os::Handle* read_end, os::Handle* write_end, DWord size) override;
  DWord wait_for_single_object(os::Handle h, DWord timeout_ms) override;
  os::Handle create_event(bool manual_reset, bool initial_state) override;
  bool move_file_ex(std::string_view existing, std::string_view new_name, DWord flags) override;
  bool delete_file(std::string_view path) override;
  bool get_numa_node_number(os::Handle h, std::uint16_t* node) override;
  // The process has no standard handles (kInvalidHandle) until one is set.
  os::Handle get_std_handle(DWord which) override;
  bool set_std_handle(DWord which, os::Handle h) override;

  // Faults of the host files opened through this table.
  HostFileFaults& host_file_faults() { return *faults_; }

  // Registers a device namespace; later registrations are asked first.
  void add_device_namespace(DeviceNamespace resolver);
  // Gives an existing object a new handle (processes, objects made by the machine).
  os::Handle insert(std::shared_ptr<SimObject> object, bool overlapped = false);
  // The object behind a handle, or null.
  std::shared_ptr<SimObject> lookup(os::Handle h) const;
  size_t open_handle_count() const;

  // Pipe buffer size when CreatePipe asks for the default, as on the host.
  static constexpr DWord kDefaultPipeSize = 4096;

 private:
  struct Entry {
    std::shared_ptr<SimObject> object;
    bool overlapped = false;
  };
  bool lookup_entry(os::Handle h, Entry* entry) const;
  // One read, write or device request on the object behind `h`, at the
  // overlapped offset when there is one; completes through finish().
  template <typename Transfer>
  bool transfer(os::Handle h, DWord* transferred, os::Overlapped* overlapped, Transfer&& run);
  // A call on the object behind `h` that answers a Windows error number.
  template <typename Call>
  bool status_call(os::Handle h, Call&& call);
  bool finish(const IoResult& result, DWord* transferred, os::Overlapped* overlapped,
              bool handle_overlapped);
  // Sets the event an overlapped request carries, as its completion does.
  void signal_completion(const os::Overlapped& overlapped);

  mutable std::mutex mutex_;
  std::map<os::Handle, Entry> table_;
  os::Handle next_ = 0x100;
  std::vector<DeviceNamespace> namespaces_;
  std::map<DWord, os::Handle> std_handles_;
  std::shared_ptr<HostFileFaults> faults_ = std::make_shared<HostFileFaults>();
};

// Opens a host file for a Windows path through the path mapper; `faults`, when
// given, may fail the open and the file's later writes and flushes.
std::shared_ptr<SimObject> open_host_file(const OpenRequest& request, DWord* error,
                                          std::shared_ptr<HostFileFaults> faults = nullptr);

}  // namespace vorna::sim
