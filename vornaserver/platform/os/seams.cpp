#include "vornaserver/platform/os/seams.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vorna::os {
namespace {

std::mutex seams_mutex;
Seams current;

template <typename T>
T& require(T* seam, const char* name) {
  if (seam == nullptr) {
    std::fprintf(stderr, "platform seam '%s' used before a machine was installed\n", name);
    std::abort();
  }
  return *seam;
}

Seams snapshot() {
  std::lock_guard lock(seams_mutex);
  return current;
}

}  // namespace

Seams install(const Seams& seams) {
  std::lock_guard lock(seams_mutex);
  Seams previous = current;
  current = seams;
  return previous;
}

void uninstall() { install(Seams{}); }

bool installed() { return snapshot().io != nullptr; }

ShellFolder& shell() { return require(snapshot().shell, "shell"); }
Clock& clock() { return require(snapshot().clock, "clock"); }
HandleIo& io() { return require(snapshot().io, "io"); }
ProcessLauncher& processes() { return require(snapshot().processes, "processes"); }
Volumes& volumes() { return require(snapshot().volumes, "volumes"); }
Wmi& wmi() { return require(snapshot().wmi, "wmi"); }
Registry& registry() { return require(snapshot().registry, "registry"); }
DeviceTree& devices() { return require(snapshot().devices, "devices"); }

}  // namespace vorna::os
