// Registering and removing the service "VornaServer" with the service
// control manager, and error entries in the event log.
#pragma once

#include <string_view>

#include "vornaserver/platform/os/types.h"

namespace vorna {

inline constexpr char16_t kServiceName[] = u"VornaServer";
inline constexpr os::DWord kEventLogErrorId = 0xC0020001;
// Wide characters the event-log text is formatted into (its end included).
inline constexpr size_t kEventLogTextChars = 80;

// Registers the running executable as an own-process, demand-start service
// under the local system account; failures are logged. True when registered.
bool InstallService();
// Deletes the service (without stopping it); says what happened on standard
// output. True when deleted.
bool UninstallService();
// One error entry "<function> failed with <last error>" under the source
// "VornaServer"; does nothing when the source cannot be registered.
void ReportEventLogError(std::u16string_view function);

}  // namespace vorna
