#pragma once

#include "vornaserver/platform/os/types.h"

namespace vorna::os {

// Volume management: where the Windows installation lives and which volume
// holds a path. Each call is false on failure with the reason in the calling
// thread's last error.
class Volumes {
 public:
  virtual ~Volumes() = default;
  // GetWindowsDirectoryW: "C:\Windows".
  virtual bool windows_directory(WString& out) = 0;
  // GetVolumePathNameW: the mount point holding `path`, with a trailing backslash ("C:\").
  virtual bool volume_path_name(WStringView path, WString& out) = 0;
  // GetVolumeNameForVolumeMountPointW: the volume GUID path of a mount point
  // ("\\?\Volume{...}\", with a trailing backslash).
  virtual bool volume_name_for_mount_point(WStringView mount_point, WString& out) = 0;

  // FindFirstVolumeA: starts a search over the volumes and writes the first
  // one's name ("\\?\Volume{...}\", NUL-terminated) into `name`. Returns the
  // search, or kInvalidHandle (no volume: 18; `name` too small: 206).
  virtual Handle find_first_volume(char* name, DWord length) = 0;
  // FindNextVolumeA: the next name; false with 18 after the last one.
  virtual bool find_next_volume(Handle search, char* name, DWord length) = 0;
  // FindVolumeClose.
  virtual bool find_volume_close(Handle search) = 0;
  // GetLogicalDrives: one bit per drive letter in use (bit 0 for A:).
  virtual DWord get_logical_drives() = 0;
};

}  // namespace vorna::os
