/*
 * Creates a fake drive's store with a sparse backing file of `kFakeDriveBytes`, named after the
 * store's number, and maps between store numbers and their "fake:<n>" names in control lines.
 */
#include "vornaserver/sim/storage/sim_fake_drive_store.h"

#include "vornaserver/sim/base/description_values.h"

namespace vorna::sim {
namespace {

constexpr std::string_view kFakePrefix = "fake:";

}  // namespace

// Store 3 in `dir` is backed by `dir/fake3.img`.
SimFakeDriveStore::SimFakeDriveStore(std::uint32_t number, const std::filesystem::path& dir)
    : number_(number),
      backing_(std::make_shared<SparseBacking>(dir / ("fake" + std::to_string(number) + ".img"),
                                               kFakeDriveBytes)) {}

std::string SimFakeDriveStore::name() const { return std::string(kFakePrefix) + std::to_string(number_); }

// "fake:7" gives 7; "fake:32" gives nullopt, since stores run from 0 to 31; any text without the
// prefix gives nullopt.
std::optional<std::uint32_t> fake_drive_number(std::string_view name) {
  if (!name.starts_with(kFakePrefix)) return std::nullopt;
  const auto number = parse_unsigned(name.substr(kFakePrefix.size()));
  if (!number || *number >= kFakeDriveStores) return std::nullopt;
  return static_cast<std::uint32_t>(*number);
}

}  // namespace vorna::sim
