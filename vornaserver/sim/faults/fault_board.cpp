/*
 * Turns text lines into fault requests and arms or clears them on the registered parts. add
 * registers parts under the board's mutex and refuses a name already taken. apply splits a line
 * into words, takes the same mutex, and hands the words to clear or arm. arm resolves the part
 * through find, then the call name, the code's range, the optional times and after, and the part's
 * own check, before calling the part's arm. Every failure comes back as text; an empty string
 * means the line was applied.
 */
#include "vornaserver/sim/faults/fault_board.h"

#include <fmt/format.h>

#include "vornaserver/sim/base/description_values.h"

namespace vorna::sim {
namespace {

constexpr const char* kLineForm = "a fault line reads: <part> <call> <error> [times|always] [after]";

// Splits a line at blanks; a word in double quotes keeps its blanks.
std::optional<std::vector<std::string>> words_of(std::string_view line, std::string* error) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n') {
      ++i;
      continue;
    }
    std::string word;
    // A quote may sit inside a word: x"a b"y gives the word xa by, since the quoted text is
    // appended and scanning goes on after the closing quote; "" gives an empty word.
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '\n') {
      if (line[i] == '"') {
        const auto end = line.find('"', i + 1);
        if (end == std::string_view::npos) {
          *error = "a quote is not closed";
          return std::nullopt;
        }
        word.append(line.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        word.push_back(line[i++]);
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

bool FaultBoard::add(std::string name, Part part, bool keyed) {
  std::lock_guard lock(mutex_);
  for (const auto& [n, e] : parts_) {
    if (n == name) return false;
  }
  parts_.emplace_back(std::move(name), Entry{std::move(part), keyed});
  return true;
}

std::vector<std::string> FaultBoard::parts() const {
  std::lock_guard lock(mutex_);
  return part_names();
}

std::vector<std::string> FaultBoard::part_names() const {
  std::vector<std::string> names;
  // Keyed kinds are shown as name:<target>, so an error message shows how to address them.
  for (const auto& [n, e] : parts_) names.push_back(e.keyed ? n + ":<target>" : n);
  return names;
}

// A fixed name is tried first. A keyed kind matches on the text before the first colon, so
// file:C:\x.conf gives the target C:\x.conf; a word with no colon matches no keyed kind.
const FaultBoard::Entry* FaultBoard::find(std::string_view word, std::string_view* target) const {
  for (const auto& [n, e] : parts_) {
    if (!e.keyed && word == n) return &e;
  }
  const auto colon = word.find(':');
  if (colon == std::string_view::npos) return nullptr;
  for (const auto& [n, e] : parts_) {
    if (e.keyed && word.substr(0, colon) == n) {
      *target = word.substr(colon + 1);
      return &e;
    }
  }
  return nullptr;
}

std::string FaultBoard::apply(std::string_view line) {
  std::string error;
  const auto words = words_of(line, &error);
  if (!words) return error;
  // A line of only blanks answers with the line form.
  if (words->empty()) return kLineForm;
  // The lock is held through clear and arm, which read parts_ and call part_names without locking.
  std::lock_guard lock(mutex_);
  return words->front() == "clear" ? clear(*words) : arm(*words);
}

std::string FaultBoard::clear(const std::vector<std::string>& words) {
  if (words.size() == 1) {
    for (const auto& [n, e] : parts_) e.part.clear();
    return {};
  }
  if (words.size() > 2) return "a clear line reads: clear [<part>]";
  // The whole stored name is compared, so a keyed kind is cleared by its bare name (file), not by
  // file:<target>.
  for (const auto& [n, e] : parts_) {
    if (n == words[1]) {
      e.part.clear();
      return {};
    }
  }
  return fmt::format("unknown part '{}' (parts: {})", words[1], joined(part_names()));
}

std::string FaultBoard::arm(const std::vector<std::string>& words) {
  if (words.size() < 3 || words.size() > 5) return kLineForm;
  std::string_view target;
  const Entry* entry = find(words[0], &target);
  if (entry == nullptr) {
    return fmt::format("unknown part '{}' (parts: {})", words[0], joined(part_names()));
  }
  if (entry->keyed && target.empty()) return fmt::format("part '{}' needs a target", words[0]);
  const Part& part = entry->part;
  FaultRequest fault;
  // One past the last index marks "no such call"; if a name appears twice, the last match wins.
  fault.call = part.calls.size();
  for (std::size_t i = 0; i < part.calls.size(); ++i) {
    if (part.calls[i] == words[1]) fault.call = i;
  }
  if (fault.call == part.calls.size()) {
    return fmt::format("part '{}' has no call '{}' (calls: {})", words[0], words[1], joined(part.calls));
  }
  const auto code = parse_signed(words[2]);
  if (!code) return fmt::format("error code '{}' is not a number", words[2]);
  // For a 32-bit signed code, code_range allows up to the unsigned maximum, so 0x80041001 passes
  // this test.
  if (*code < part.min_code || *code > part.max_code) {
    return fmt::format("error code '{}' is out of range for part '{}'", words[2], words[0]);
  }
  fault.code = *code;
  if (words.size() > 3) {
    if (words[3] == "always") {
      fault.times = kAlways;
    } else {
      const auto times = parse_unsigned(words[3]);
      // times must fit an int because FaultRequest::times is one, and 0 is refused because it
      // would arm nothing.
      if (!times || *times == 0 || *times > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
        return fmt::format("times '{}' is not a positive count or 'always'", words[3]);
      }
      fault.times = static_cast<int>(*times);
    }
  }
  if (words.size() > 4) {
    const auto after = parse_unsigned(words[4]);
    if (!after || *after > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      return fmt::format("after '{}' is not a count of calls", words[4]);
    }
    fault.after = static_cast<int>(*after);
  }
  // A non-empty answer from check rejects the line before anything is armed.
  if (part.check) {
    if (auto wrong = part.check(target, fault); !wrong.empty()) return wrong;
  }
  part.arm(target, fault);
  return {};
}

}  // namespace vorna::sim
