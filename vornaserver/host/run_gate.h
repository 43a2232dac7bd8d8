// What the process entry asks before it runs the server, in the console or
// as the service: whether this process may. The executable answers from the
// hold it took on its root before it built anything; "-v", "install" and
// "uninstall" never ask.
#pragma once

#include <string>

namespace vorna {

class RunGate {
 public:
  virtual ~RunGate() = default;
  // 0 when the server may run; else a negative errno, with `why` set to the
  // line that tells the administrator.
  virtual int admit(std::string* why) = 0;
};

}  // namespace vorna
