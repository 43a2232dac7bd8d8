#pragma once

#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// Kernel objects behind handles: files, devices, pipes, processes. The calls
// keep their Windows meaning: false (or kInvalidHandle) on failure with the
// reason in the calling thread's last error.
class HandleIo {
 public:
  virtual ~HandleIo() = default;

  // CreateFileA/W. `path` is a Windows path ("C:\...", "\\?\...", "\\.\...").
  virtual Handle create_file(std::string_view path, DWord desired_access, DWord share_mode,
                             DWord creation_disposition, DWord flags_and_attributes) = 0;
  // ReadFile/WriteFile. With an Overlapped the transfer happens at its offset
  // and may complete later (false with kIoPending).
  virtual bool read_file(Handle h, void* buffer, DWord length, DWord* transferred,
                         Overlapped* overlapped) = 0;
  virtual bool write_file(Handle h, const void* buffer, DWord length, DWord* transferred,
                          Overlapped* overlapped) = 0;
  // SetFilePointerEx.
  virtual bool set_file_pointer(Handle h, std::int64_t distance, std::int64_t* new_position,
                                DWord move_method) = 0;
  virtual bool flush_file_buffers(Handle h) = 0;
  // DeviceIoControl; may go pending (false with kIoPending) on an overlapped handle.
  virtual bool device_io_control(Handle h, DWord control_code, const void* in, DWord in_size,
                                 void* out, DWord out_size, DWord* returned,
                                 Overlapped* overlapped) = 0;
  // GetOverlappedResult.
  virtual bool get_overlapped_result(Handle h, Overlapped* overlapped, DWord* transferred,
                                     bool wait) = 0;
  virtual bool close_handle(Handle h) = 0;

  // CreatePipe: an anonymous pipe of `size` bytes (0: the default size).
  virtual bool create_pipe(Handle* read_end, Handle* write_end, DWord size) = 0;
  // CreateEventW(no security, manual_reset, initial_state, no name); kNullHandle on failure.
  virtual Handle create_event(bool manual_reset, bool initial_state) = 0;
  // WaitForSingleObject on a waitable object (a process, an event).
  virtual DWord wait_for_single_object(Handle h, DWord timeout_ms) = 0;

  // MoveFileExA on plain file paths. Without move_flag::kReplaceExisting an
  // existing `new_name` fails the call (kAlreadyExists); with
  // move_flag::kWriteThrough it returns only once the rename is on disk.
  // A machine that keeps no files fails both calls with kInvalidFunction.
  virtual bool move_file_ex(std::string_view existing, std::string_view new_name, DWord flags);
  // DeleteFileA.
  virtual bool delete_file(std::string_view path);
  // GetNumaNodeNumberFromHandle: the NUMA node of the device behind a handle.
  // A machine without NUMA information fails it with kInvalidFunction.
  virtual bool get_numa_node_number(Handle h, std::uint16_t* node);

  // GetStdHandle/SetStdHandle: the process's standard handles (std_handle::).
  // The process keeps the handle value only; whoever opened it still owns it.
  virtual Handle get_std_handle(DWord which) = 0;
  virtual bool set_std_handle(DWord which, Handle h) = 0;
};

}  // namespace vorna::os
