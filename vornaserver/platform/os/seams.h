// The set of seams the server calls and the one place they are installed.
// A machine (the simulated one, in tests and by default) installs itself; the
// server only ever sees these interfaces.
#pragma once

#include "vornaserver/platform/os/clock.h"
#include "vornaserver/platform/os/console.h"
#include "vornaserver/platform/os/device_notify.h"
#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/handle_io.h"
#include "vornaserver/platform/os/message_windows.h"
#include "vornaserver/platform/os/process.h"
#include "vornaserver/platform/os/registry.h"
#include "vornaserver/platform/os/service_control.h"
#include "vornaserver/platform/os/shell.h"
#include "vornaserver/platform/os/volumes.h"
#include "vornaserver/platform/os/wmi.h"

namespace vorna::os {

struct Seams {
  ShellFolder* shell = nullptr;
  Clock* clock = nullptr;
  HandleIo* io = nullptr;
  ProcessLauncher* processes = nullptr;
  Volumes* volumes = nullptr;
  Wmi* wmi = nullptr;
  Registry* registry = nullptr;
  DeviceTree* devices = nullptr;
  ServiceControl* services = nullptr;
  Console* console = nullptr;
  DeviceNotify* notify = nullptr;
  MessageWindows* windows = nullptr;
};

// Installs `seams` process-wide; returns what was installed before.
Seams install(const Seams& seams);
// Removes every seam (a machine does this when it goes away).
void uninstall();
bool installed();

// Each accessor ends the process with a clear message when no machine is installed:
// calling the platform before one exists is a programming error.
ShellFolder& shell();
Clock& clock();
HandleIo& io();
ProcessLauncher& processes();
Volumes& volumes();
Wmi& wmi();
Registry& registry();
DeviceTree& devices();
ServiceControl& services();
Console& console();
DeviceNotify& notify();
MessageWindows& windows();

}  // namespace vorna::os
