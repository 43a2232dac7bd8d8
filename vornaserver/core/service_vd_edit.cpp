// Virtual-drive edit: attaching and detaching stripe caches. A link is kept
// in four places (both drives, both link maps) plus the cached drive's
// configuration entry, and every one of them changes together or not at all.
#include <spdlog/spdlog.h>

#include <cstring>
#include <sstream>
#include <string>

#include "vornaserver/core/edit_words.h"
#include "vornaserver/core/vorna_service.h"
#include "vornaserver/platform/disk_volumes.h"
#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/scsi_disk.h"
#include "vornaserver/raid/vorna_drive_group.h"
#include "vornaserver/raid/vorna_virtual_drive.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// Smallest device a stripe cache may sit on: 1ULL << 30 bytes is 1 GiB, matching the refusal text.
// It is compared with the size get_dev_size reports for the named path.
constexpr std::uint64_t kSmallestStripeCacheBytes = 1ULL << 30;
// Every accepted cache path must contain this mark. The check before linking also wants at least 8
// characters, which is the mark's own length.
constexpr std::string_view kVirtualDriveMark = "/dev/vvd";
// No chain of caches can be longer than the drives that exist.
constexpr int kLongestCacheChain = 4 * 8;

// Logs the tag and text at the given level and hands the same text back as the gRPC status, so
// each refusal in EditVD is a single return. The client sees the text without the tag.
grpc::Status refuse(grpc::StatusCode code, spdlog::level::level_enum level, const char* tag,
                    const std::string& text) {
  spdlog::log(level, "{}{}", tag, text);
  return {code, text};
}

constexpr const char* kTag = "EditVD: ";
constexpr const char* kSpacedTag = "Edit VD: ";
constexpr auto kPrecondition = grpc::StatusCode::FAILED_PRECONDITION;

std::string vd_name(const VornaVirtualDrive& vd) {
  return "DG" + std::to_string(vd.dg_id()) + "/VD" + std::to_string(vd.vd_id());
}

// Key of a drive in cache_to_backend_ and backend_to_cache_, built from its group and drive id by
// the driver's key function. Inserts and erases of one link therefore always agree on the key.
int link_key(const VornaVirtualDrive& vd) {
  return static_cast<int>(
      driver::virtual_drive_key(vd.dg_id(), static_cast<std::uint32_t>(vd.vd_id())));
}

// Whether `edited` lies on the chain of caches that starts at `cache`.
bool cache_chain_reaches(const VornaVirtualDrive* cache, const VornaVirtualDrive* edited) {
  // The step count bounds the walk at kLongestCacheChain, so a chain that already loops ends with
  // false instead of spinning. Example: if `cache`'s own cache is `edited`, the second step
  // returns true.
  int steps = 0;
  for (const VornaVirtualDrive* vd = cache; vd != nullptr && steps < kLongestCacheChain;
       vd = vd->cache_vd(), ++steps) {
    if (vd == edited) return true;
  }
  return false;
}

}  // namespace

// Clears the backend's pointer and map entry always, and the cache's pointer and entry only when a
// cache was attached. The driver side and the configuration are left alone: DeleteVD and EditVD
// remove the driver-side cache first and save afterwards.
void VornaService::UnlinkStripeCache(VornaVirtualDrive& backend) {
  // Read before the pointer is cleared, since afterwards the cache could no longer be reached to
  // clear its side.
  VornaVirtualDrive* cache = backend.cache_vd();
  backend.set_cache_vd(nullptr);
  backend_to_cache_.erase(link_key(backend));
  if (cache != nullptr) {
    cache->set_backend_vd(nullptr);
    cache_to_backend_.erase(link_key(*cache));
  }
}

grpc::Status VornaService::EditVD(grpc::ServerContext* /*context*/,
                                  const vornapi::VirtualDriveEditRequest* request,
                                  vornapi::VirtualDriveEditReply* /*reply*/) {
  // The lock is held for the whole edit, so no drive or link map changes between the checks and
  // the linking.
  const std::lock_guard lock(mutex_);
  if (grpc::Status gate = ReadinessGate(); !gate.ok()) return gate;

  const std::string dg = "DG" + std::to_string(request->dg_id());
  const auto found = dg_map_.find(request->dg_id());
  if (found == dg_map_.end() || !found->second) {
    return refuse(grpc::StatusCode::NOT_FOUND, spdlog::level::warn, kTag, dg + " not found");
  }
  VornaVirtualDrive* edited = found->second->FindVD(request->vd_id());
  if (edited == nullptr) {
    return refuse(grpc::StatusCode::NOT_FOUND, spdlog::level::warn, kTag,
                  dg + "/VD" + std::to_string(request->vd_id()) + " not found");
  }
  // Only the stripe-cache attribute is accepted. Its value is either the "none" word, which
  // detaches, or a device path, which attaches.
  if (request->attr() != edit_words::kStripeCache) {
    return refuse(grpc::StatusCode::INVALID_ARGUMENT, spdlog::level::err, kSpacedTag,
                  "Unknown VD attribute " + request->attr());
  }
  VornaVirtualDrive& e = *edited;
  const std::string& v = request->value();

  if (v == edit_words::kStripeCacheNone) {
    if (e.cache_vd() == nullptr) {
      return refuse(grpc::StatusCode::NOT_FOUND, spdlog::level::err, kTag,
                    "No stripe cache configured");
    }
    float progress = 0;
    int result = 0;
    // With force, the cache is removed at once with false. Otherwise a flush must start
    // successfully before RemoveStripeCache is called with true.
    if (request->force()) {
      result = e.RemoveStripeCache(false, &progress);
    } else {
      result = e.StartCacheFlush();
      if (result == 0) result = e.RemoveStripeCache(true, &progress);
    }
    // The progress the removal wrote is shown as a percentage: 0.42 becomes "42%". The links are
    // kept, so the client can ask again later.
    if (result == -os::kEAGAIN) {
      std::ostringstream percent;
      percent << progress * 100;
      return refuse(grpc::StatusCode::INTERNAL, spdlog::level::err, kTag,
                    "Cached data have not been completely flushed: " + percent.str() + "%");
    }
    if (result < 0) {
      return refuse(grpc::StatusCode::INTERNAL, spdlog::level::err, kTag,
                    "Failed to remove stripe cache");
    }
    // The in-memory links are cleared, and the backend's entry rewritten and saved, only after the
    // driver-side removal succeeded. On every failure above, all places still hold the link.
    UnlinkStripeCache(e);
    config_->UpdateVirtualDrive(e);
    SaveConfigAndNotify();
    return grpc::Status::OK;
  }

  // Attaching: the edited drive must be active, uncached and not exported.
  if (const std::int32_t state = e.GetState(); !dg_state_is_active(state)) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  vd_name(e) + " not in active state: " + dg_state_str(state));
  }
  if (e.cache_vd() != nullptr) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  vd_name(e) + " has configured stripe-cache already");
  }
  if (e.exported() != 0) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  vd_name(e) + " can not configure stripe-cache that is already exported.");
  }

  // Searches every group for the drive whose presented path equals the value.
  VornaVirtualDrive* candidate = nullptr;
  for (auto& [dg_id, group] : dg_map_) {
    if (!group) continue;
    for (auto& [vd_id, vd] : group->vds()) {
      // A drive without a disk has an empty path (the lookup's "N/A" names
      // no disk), so an empty value names such a drive.
      std::string path = vd.GetDevPath();
      // The no-disk marker becomes empty, so an empty value matches a drive without a disk. That
      // match still has to pass the exported and self checks.
      if (path == kNoDiskPath) path.clear();
      if (path != v) continue;
      if (vd.exported() != 0) {
        return refuse(kPrecondition, spdlog::level::warn, kTag,
                      v + " can not configure stripe-cache that is already exported.");
      }
      if (&vd == &e) {
        return refuse(kPrecondition, spdlog::level::err, kSpacedTag,
                      "Cannot add self as the stripe cache");
      }
      candidate = &vd;
      break;
    }
  }
  if (candidate == nullptr) {
    return refuse(kPrecondition, spdlog::level::err, kSpacedTag,
                  "Failed to find the corresponding VD of " + v);
  }
  VornaVirtualDrive& c = *candidate;
  // A drive caches at most one backend; a set backend_vd means it is already linked.
  if (const VornaVirtualDrive* served = c.backend_vd(); served != nullptr) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  v + " has already been set as the strip-cache for " + vd_name(*served));
  }
  // The presented state follows the chain of caches: a loop would never end.
  if (cache_chain_reaches(&c, &e)) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  vd_name(c) + " cannot cache " + vd_name(e) +
                      ": the stripe caches would form a loop");
  }
  if (const std::int32_t state = c.GetState(); !dg_state_is_active(state)) {
    return refuse(kPrecondition, spdlog::level::err, kSpacedTag,
                  vd_name(c) + " is not in active state: " + dg_state_str(state));
  }
  std::uint64_t size = 0;
  // get_dev_size returns a negative errno, so strerror(-rc) gives its text.
  if (const int rc = get_dev_size(v, &size); rc < 0) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  "Failed to open " + v + ": " + std::strerror(-rc));
  }
  if (size < kSmallestStripeCacheBytes) {
    return refuse(kPrecondition, spdlog::level::err, kTag,
                  "sripe cache cannot be smaller than 1 GiB");
  }
  std::string wwid;
  std::string model;
  std::uint64_t queried_size = 0;
  bool rotational = false;
  // The result is not checked; only the rotational flag decides here, and a spinning disk under
  // the path is refused.
  scsi_get_dev_info(v, wwid, model, &queried_size, &rotational);
  if (rotational) {
    return refuse(kPrecondition, spdlog::level::err, kTag, "sripe cache DG cannot have HDD");
  }
  if (v.size() < 8 || v.find(kVirtualDriveMark) == std::string::npos) {
    return refuse(kPrecondition, spdlog::level::err, kTag, v + " is not a VORNA virtual drive");
  }

  // The pointer is set before SetupStripeCache and cleared again if setup fails, so no half link
  // remains.
  e.set_cache_vd(&c);
  if (e.SetupStripeCache(true) < 0) {
    e.set_cache_vd(nullptr);
    return refuse(grpc::StatusCode::INTERNAL, spdlog::level::err, kTag,
                  "Failed to add stripe cache");
  }
  // The other three places are linked only after the driver setup succeeded. Then the backend's
  // configuration entry is saved.
  c.set_backend_vd(&e);
  cache_to_backend_[link_key(c)] = &e;
  backend_to_cache_[link_key(e)] = &c;
  config_->UpdateVirtualDrive(e);
  SaveConfigAndNotify();
  return grpc::Status::OK;
}

}  // namespace vorna
