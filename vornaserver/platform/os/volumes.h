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
};

}  // namespace vorna::os
