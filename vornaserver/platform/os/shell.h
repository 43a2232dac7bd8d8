#pragma once

#include <string>

namespace vorna::os {

// The shell's special folders. Only the Program Files folder is asked for.
class ShellFolder {
 public:
  virtual ~ShellFolder() = default;
  // SHGetSpecialFolderPathA(CSIDL_PROGRAM_FILES): false when the shell fails.
  virtual bool program_files_folder(std::string& out) = 0;
};

}  // namespace vorna::os
