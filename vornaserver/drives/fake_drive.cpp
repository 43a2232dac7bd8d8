/*
 * A fake drive takes only an id from the kernel driver at construction, sizes itself from its
 * configuration and counts as present; the destructor hands the id back. It serves no internal
 * I/O, hot-plug events or write-cache changes, while discard succeeds without doing anything.
 */
#include "vornaserver/drives/fake_drive.h"

#include <spdlog/spdlog.h>

#include "vornaserver/drives/registered_block_drive.h"
#include "vornaserver/platform/driver_ioctls.h"
#include "vornaserver/platform/os/error_codes.h"
#include "vornaserver/states/state_text.h"

namespace vorna {

FakeDrive::FakeDrive(const DriveServices& services, const vornapi::PhysicalDriveConfig& config)
    : VornaPhysicalDrive(services, config) {
  const int id = ioctl_alloc_id(handle_);
  if (id < 0) {
    update_state(kStateMissing);
    return;
  }
  instance_ = id;
  dev_path_ = "vornadev:fake" + std::to_string(pd_id_);
  model_ = "VORNA_Fake_PD";
  // A restriction counts only between 1 and kFakeDriveSectors. The size is then rounded down to a
  // multiple of 8 sectors, so 1003 becomes 1000, and no restriction gives 0x80000000.
  const bool restricted = restricted_nr_sects_ >= 1 && restricted_nr_sects_ <= kFakeDriveSectors;
  usable_sectors_ = (restricted ? restricted_nr_sects_ : kFakeDriveSectors) / 8 * 8;
  nr_queues_ = kBlockQueues;
  queue_len_ = kBlockQueueLen;
  lba_shift_ = kBlockLbaShift;
  update_state(kStateKeep);
  spdlog::info("PD{} created: guid {} state {} nrq {} qlen {}", pd_id_, guid_,
               pd_state_str(state_), nr_queues_, queue_len_);
}

FakeDrive::~FakeDrive() {
  if (state_ != vornapi::PDS_MISSING && instance_ >= 0) {
    ioctl_free_id(handle_, static_cast<std::uint32_t>(instance_));
    spdlog::info("PD{} destroyed", pd_id_);
  }
}

int FakeDrive::get_doorbell_page(DmaAddr& page) {
  page = forwarded_doorbell_page(dma_space_, instance_);
  return 0;
}

int FakeDrive::dealloc() {
  spdlog::debug("PD{} supports fake dealloc", pd_id_);
  return 0;
}

int FakeDrive::get_vwc(bool& enabled) {
  enabled = false;
  return 0;
}

int FakeDrive::set_vwc(bool) { return -os::kENOTSUP; }
int FakeDrive::internal_io(InternalIoRequest&) { return -os::kENOTSUP; }
int FakeDrive::hot_plugged() { return -os::kENOTSUP; }
int FakeDrive::hot_removed() { return -os::kENOTSUP; }

}  // namespace vorna
