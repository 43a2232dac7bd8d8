#include "vornaserver/platform/os/root_lock_file.h"

#include <unistd.h>

#include <array>
#include <charconv>

namespace vorna::os {
namespace {

// A PID line and an address ("[v6 address]:port" at most) fit with room to spare.
constexpr std::size_t kLongestText = 256;

// The text up to the next newline, and `text` moved past it; none without one.
std::optional<std::string_view> take_line(std::string_view* text) {
  const std::size_t end = text->find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view line = text->substr(0, end);
  text->remove_prefix(end + 1);
  return line;
}

}  // namespace

std::string root_lock_text(pid_t pid, std::string_view address) {
  std::string text = std::to_string(pid);
  text += '\n';
  text += address;
  text += '\n';
  return text;
}

RootLockRecord parse_root_lock_text(std::string_view text) {
  RootLockRecord record;
  const auto pid_line = take_line(&text);
  if (!pid_line || pid_line->empty()) return record;
  pid_t pid = 0;
  const char* const end = pid_line->data() + pid_line->size();
  const auto [stop, error] = std::from_chars(pid_line->data(), end, pid);
  if (error != std::errc{} || stop != end || pid <= 0) return record;
  record.pid = pid;
  if (const auto address = take_line(&text); address && !address->empty()) {
    record.address = std::string(*address);
  }
  return record;
}

RootLockRecord read_root_lock_record(int fd) {
  std::array<char, kLongestText> text{};
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return {};
  return parse_root_lock_text(std::string_view(text.data(), static_cast<std::size_t>(got)));
}

}  // namespace vorna::os
