/*
 * Decides which armed NVMe queue faults a command falls under, and checks board input before a
 * fault is armed. A target string names a controller and, optionally, a block range. A match needs
 * the fault's call to cover the command's call. It also needs the two block ranges to overlap,
 * unless the fault spans the whole namespace.
 */
#include "vornaserver/sim/storage/sim_nvme_queue_faults.h"

#include "vornaserver/sim/base/description_values.h"

namespace vorna::sim {
namespace {

std::uint64_t range_end(std::uint64_t first, std::uint64_t count) {
  // Exclusive range end that saturates instead of wrapping: first 2^64-10 with count 20 gives the
  // largest value.
  return count > ~first ? ~std::uint64_t{0} : first + count;
}

bool covers(QueueCall armed, QueueCall made) {
  if (armed == made) return true;
  // Only kIo widens; every other call matches only itself.
  return armed == QueueCall::kIo && (made == QueueCall::kRead || made == QueueCall::kWrite);
}

constexpr std::int64_t kMaxStatusField = 0x7FFF;
// An hour: longer than any test or I/O timeout waits.
constexpr std::int64_t kMaxHoldMs = 3'600'000;

}  // namespace

bool QueueFaultMatch::operator()(const QueueFault& armed, const QueueCommandMade& made) const {
  if (!covers(armed.call, made.call)) return false;
  // The default target matches every command the call covers, a flush with no blocks included,
  // with no overlap test.
  if (armed.first_block == 0 && armed.blocks == kEveryBlock) return true;
  // A command without blocks (a flush) falls in no narrower range.
  return made.blocks > 0 && made.first_block < range_end(armed.first_block, armed.blocks) &&
         armed.first_block < range_end(made.first_block, made.blocks);
}

std::optional<QueueFaultTarget> read_queue_fault_target(std::string_view target) {
  QueueFaultTarget out;
  const auto at = target.find('@');
  out.controller = std::string(target.substr(0, at));
  if (out.controller.empty()) return std::nullopt;
  // Without '@' the target keeps the whole-namespace range.
  if (at == std::string_view::npos) return out;
  const std::string_view range = target.substr(at + 1);
  const auto plus = range.find('+');
  if (plus == std::string_view::npos) return std::nullopt;
  const auto first = parse_unsigned(range.substr(0, plus));
  const auto count = parse_unsigned(range.substr(plus + 1));
  // Either number failing to parse, or a zero count, rejects the target; "id@100+8" gives blocks
  // 100 to 107.
  if (!first || !count || *count == 0) return std::nullopt;
  out.first_block = *first;
  out.blocks = *count;
  return out;
}

std::string check_queue_fault_code(QueueCall call, std::int64_t code) {
  switch (call) {
    // A removal carries no code, so any value is accepted.
    case QueueCall::kRemove:
      return {};
    case QueueCall::kSlow:
      return code < 0 || code > kMaxHoldMs ? "a hold is 0 to 3600000 milliseconds" : std::string();
    default:
      // Zero is excluded because it would be a success status rather than a fault.
      return code < 1 || code > kMaxStatusField ? "an NVMe status field is 1 to 0x7FFF"
                                                : std::string();
  }
}

}  // namespace vorna::sim
