/*
 * Parses the control socket's hot-plug lines and applies them to a SimMachine. apply_hot_plug_line
 * splits a line into words and dispatches on the first one. plug and unplug go to hot_plug, which
 * flips a device's presence in the machine's storage and, for a controller the product driver
 * holds, raises the kernel driver's event. driver_event goes straight to raise_driver_event.
 */
#include "vornaserver/sim/control/sim_hot_plug.h"

#include <charconv>
#include <vector>

#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/storage/sim_nvme_binding.h"

namespace vorna::sim {
namespace {

// Event codes for a controller arriving (0) and leaving (1), passed to raise_driver_event.
constexpr std::int32_t kControllerCame = 0;
constexpr std::int32_t kControllerGone = 1;

// Splits on spaces, tabs and line ends and drops empty words: "plug  nvme0\r\n" gives "plug" and
// "nvme0".
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t start = line.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(line.find_first_of(" \t\r\n", start), line.size());
    words.push_back(line.substr(start, end - start));
    at = end;
  }
  return words;
}

}  // namespace

std::string hot_plug(SimMachine& machine, std::string_view device, bool present) {
  SimStorage& storage = machine.storage();
  if (const auto number = fake_drive_number(device)) {
    storage.fake_drive(*number)->set_present(present);
    return {};
  }
  const auto controller = storage.nvme_controller(device);
  if (!controller && !storage.disk(device)) {
    return "no NVMe controller, SCSI disk or fake drive '" + std::string(device) + "'";
  }
  // Read before set_present changes it, so only a real transition raises the driver event;
  // plugging a controller that is already present stays silent.
  const bool changes = controller ? controller->present() != present
                                  : storage.disk(device)->present() != present;
  if (!storage.set_present(device, present)) {
    return "'" + std::string(device) + "' cannot be " + (present ? "plugged" : "unplugged");
  }
  // A controller the product driver holds shows no disk of the inbox driver:
  // the kernel driver reports it itself.
  if (changes && controller && !controller->on_inbox_driver() && machine.kernel_driver()) {
    machine.device_notify().raise_driver_event(present ? kControllerCame : kControllerGone,
                                               reported_nqn(controller->config()));
  }
  return {};
}

std::string raise_driver_event(SimMachine& machine, std::int32_t code, std::string_view nqn) {
  if (nqn.size() >= os::broadcast::kNqnLimit) {
    return "an NQN has fewer than " + std::to_string(os::broadcast::kNqnLimit) + " bytes";
  }
  machine.device_notify().raise_driver_event(code, std::string(nqn));
  return {};
}

std::optional<std::string> apply_hot_plug_line(SimMachine& machine, std::string_view line) {
  const std::vector<std::string_view> words = words_of(line);
  if (words.empty()) return std::nullopt;
  const std::string_view first = words.front();
  if (first == kUnplugWord || first == kPlugWord) {
    if (words.size() != 2) {
      return std::string(first) + " lines read: " + std::string(first) + " <device>";
    }
    return hot_plug(machine, words[1], first == kPlugWord);
  }
  if (first == kDriverEventWord) {
    std::int32_t code = 0;
    // With fewer than three words code_end stays null and a failing result is built without
    // parsing. The code must also fill its whole word, so "12x" is refused.
    const char* code_end = words.size() >= 3 ? words[1].data() + words[1].size() : nullptr;
    const auto parsed = code_end ? std::from_chars(words[1].data(), code_end, code)
                                 : std::from_chars_result{nullptr, std::errc::invalid_argument};
    if (parsed.ec != std::errc() || parsed.ptr != code_end) {
      return "a driver_event line reads: driver_event <code> <nqn>";
    }
    // An NQN may hold blanks: it is the rest of the line.
    const std::size_t nqn_at = static_cast<std::size_t>(words[2].data() - line.data());
    return raise_driver_event(machine, code, line.substr(nqn_at));
  }
  return std::nullopt;
}

}  // namespace vorna::sim
