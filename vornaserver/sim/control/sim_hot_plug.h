// Hot-plug on the simulated machine: a device pulled out or pushed back in,
// and a custom event of the kernel driver, each taking the way the host's
// own notifications take (interface arrivals and removals on the machine's
// device events, custom events through its device notifications), so the
// server sees exactly what a hot-plug would show it. The control socket
// names them in lines of their own beside the fault-board lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::sim {

class SimMachine;

// The first words of the hot-plug lines; no device id may take them.
inline constexpr std::string_view kUnplugWord = "unplug";
inline constexpr std::string_view kPlugWord = "plug";
inline constexpr std::string_view kDriverEventWord = "driver_event";

// The NVMe controller or SCSI disk `device` leaves (`present` false) or comes
// back: the machine posts the removal or arrival of its interfaces, and an
// NVMe controller that the product driver holds also makes the kernel driver
// raise its custom event (1 gone, 0 came) with the controller's NQN. A fake
// drive's store ("fake:<n>") has no interfaces and raises nothing: only its
// queues stop answering, as they do for any member gone. A device already
// in that state changes nothing. "" or what is wrong.
std::string hot_plug(SimMachine& machine, std::string_view device, bool present);

// The kernel driver's custom event `code` for `nqn`, to every registration
// for it. "" or what is wrong (an NQN longer than the event's field).
std::string raise_driver_event(SimMachine& machine, std::int32_t code, std::string_view nqn);

// "unplug <device>", "plug <device>" or "driver_event <code> <nqn>" (the NQN
// is the rest of the line, blanks included): "" when applied, what is wrong
// otherwise; nullopt for a line that is none of them.
std::optional<std::string> apply_hot_plug_line(SimMachine& machine, std::string_view line);

}  // namespace vorna::sim
