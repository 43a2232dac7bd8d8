/*
 * Holds the single process-wide set of seam pointers behind one mutex. install swaps in a whole
 * new set and returns the old one, so a caller can restore it later, and uninstall installs an
 * all-null set. Each accessor reads only its own pointer under the lock and aborts the process
 * with the seam's name if that pointer is null. installed looks at the io pointer alone.
 */
#include "vornaserver/platform/os/seams.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vorna::os {
namespace {

std::mutex seams_mutex;
// Starts with every pointer null, so any accessor called before the first install aborts.
Seams current;

// The one seam a call needs, read under the lock (not a copy of the whole set).
template <typename T>
T* installed_seam(T* Seams::*member) {
  std::lock_guard lock(seams_mutex);
  // Only the read of the pointer is guarded; the seam object is used after the lock is released.
  return current.*member;
}

template <typename T>
T& require(T* Seams::*member, const char* name) {
  T* seam = installed_seam(member);
  if (seam == nullptr) {
    std::fprintf(stderr, "platform seam '%s' used before a machine was installed\n", name);
    std::abort();
  }
  return *seam;
}

}  // namespace

Seams install(const Seams& seams) {
  std::lock_guard lock(seams_mutex);
  // Copied under the same lock as the swap, so concurrent installs each get back the set they
  // replaced.
  Seams previous = current;
  current = seams;
  return previous;
}

void uninstall() { install(Seams{}); }

bool installed() { return installed_seam(&Seams::io) != nullptr; }

ShellFolder& shell() { return require(&Seams::shell, "shell"); }
Clock& clock() { return require(&Seams::clock, "clock"); }
HandleIo& io() { return require(&Seams::io, "io"); }
ProcessLauncher& processes() { return require(&Seams::processes, "processes"); }
Volumes& volumes() { return require(&Seams::volumes, "volumes"); }
Wmi& wmi() { return require(&Seams::wmi, "wmi"); }
Registry& registry() { return require(&Seams::registry, "registry"); }
DeviceTree& devices() { return require(&Seams::devices, "devices"); }
ServiceControl& services() { return require(&Seams::services, "services"); }
Console& console() { return require(&Seams::console, "console"); }
DeviceNotify& notify() { return require(&Seams::notify, "notify"); }
MessageWindows& windows() { return require(&Seams::windows, "windows"); }

}  // namespace vorna::os
