/*
 * Copies one configuration into the metadata area of every drive that has one. The copy's size is
 * checked first, and one header is built for all drives with the current time. Each drive's
 * header-then-copy write runs as a TaskGroup task, or on the calling thread when no thread can be
 * started.
 */
#include "vornaserver/drives/metadata_mirror.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <span>
#include <system_error>

#include "vornaserver/base/task_group.h"
#include "vornaserver/drives/meta_header.h"
#include "vornaserver/drives/vorna_physical_drive.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/states/state_text.h"

namespace vorna {
namespace {

// These are the same three tests that make check_metadata skip a drive: fake, in an unusable
// state, or flagged as having no metadata.
bool carries_metadata(const VornaPhysicalDrive& drive) {
  return drive.pd_type() != vornapi::PDT_FAKE && pd_state_is_usable(drive.state()) &&
         !drive.has_flag(vornapi::PDF_NO_METADATA);
}

int WriteMetadataTask(VornaPhysicalDrive& drive, const MetaHeaderBytes& header,
                      const std::string& config) {
  // The copy is written only after its header, and a failed header write ends this drive's write.
  if (const int rc = drive.internal_write(kMetaHeader, header.data(), header.size()); rc < 0) {
    spdlog::error("Failed to write meta header to PD{} ", drive.pd_id());
    return rc;
  }
  const int rc = drive.internal_write(kMetaConfig, config.data(), config.size());
  if (rc == 0) {
    spdlog::debug("PD{}: metadata updated successfully", drive.pd_id());
  } else {
    spdlog::error("Failed to write config to PD{} ", drive.pd_id());
  }
  return rc;
}

}  // namespace

int write_config_metadata(const PhysicalDriveMap& drives, const std::string& config_bytes,
                          std::uint64_t uuid_low, std::uint64_t uuid_high) {
  // Refused before any drive is touched: a header announcing a copy that the
  // region cannot hold would take every drive offline at the next start.
  const std::uint64_t region_size = kMetaRegions[kMetaConfig].size;
  if (config_bytes.size() > region_size) {
    spdlog::error("Config of {} bytes exceeds the metadata region of {} bytes", config_bytes.size(),
                  region_size);
    spdlog::error("Failed to write config to metadata");
    return -os::kEOVERFLOW;
  }
  const auto config = std::span(reinterpret_cast<const std::uint8_t*>(config_bytes.data()),
                                config_bytes.size());
  const MetaHeaderBytes header =
      build_meta_header(config, std::chrono::duration_cast<std::chrono::seconds>(
                                  os::clock().now().time_since_epoch()).count(), uuid_low, uuid_high);

  TaskGroup tasks;
  int inline_rc = 0;
  for (const auto& [guid, drive] : drives) {
    if (!drive || !carries_metadata(*drive)) continue;
    try {
      // header and config_bytes are captured by reference, which holds because tasks.Wait runs
      // before they go out of scope. The drive pointer is copied, so the task keeps its own
      // reference to the drive.
      tasks.Run([&header, &config_bytes, drive = drive] {
        return WriteMetadataTask(*drive, header, config_bytes);
      });
    } catch (const std::system_error& e) {
      // No thread to be had: this drive's copy is written here.
      spdlog::warn("PD{}: metadata is written on this thread: {}", drive->pd_id(), e.what());
      if (const int rc = WriteMetadataTask(*drive, header, config_bytes); rc != 0) inline_rc = rc;
    }
  }
  int rc = tasks.Wait();
  // A failure from a task wins; an inline failure is reported only when every task succeeded.
  if (rc == 0) rc = inline_rc;
  if (rc < 0) spdlog::error("Failed to write config to metadata");
  return rc;
}

}  // namespace vorna
