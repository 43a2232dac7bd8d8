// One function per kernel-driver request. Each builds its record, sends it
// through driver_ioctl and logs a failure once at error level with the
// Windows error; none retries. Unless noted, the result is 0 or
// -EIO (a negative errno, platform/os/error_codes.h).
//
// Where the server reads something the driver returns, the driver must return
// all of it: a short answer counts as a failure (error 13), never as a value
// read from the caller's untouched buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "vornaserver/platform/driver_records.h"
#include "vornaserver/platform/vorna_handle.h"

namespace vorna {

int ioctl_get_dma_pool(const VornaHandlePtr& h,
                       std::span<driver::Byte, driver::kDmaPoolDescriptionSize> out);
// The mapped address of [physical, physical + length); null on failure.
void* ioctl_map_addr(const VornaHandlePtr& h, std::uint64_t physical, std::uint64_t length);
void ioctl_unmap_addr(const VornaHandlePtr& h, std::uint64_t physical, void* mapped,
                      std::uint64_t length);
int ioctl_get_prealloc_mem(const VornaHandlePtr& h, driver::PreallocMemTable& out);
// The caller fills the NQN; the driver the rest. -12 (without a log) while the
// driver does not know the controller yet (capacity 0).
int ioctl_query_pci_nvme(const VornaHandlePtr& h, driver::ControllerRecord& record);
int ioctl_pci_nvme_dealloc(const VornaHandlePtr& h, std::uint32_t instance);
int ioctl_pci_nvme_reset(const VornaHandlePtr& h, std::uint32_t dg_id, std::uint32_t instance);
// The id the driver allocated, or -5.
int ioctl_alloc_id(const VornaHandlePtr& h);
int ioctl_free_id(const VornaHandlePtr& h, std::uint32_t instance);
// Fills the record's PDO name from its path first (that lookup's negative
// result is returned without sending); the driver writes the instance.
int ioctl_blk_create(const VornaHandlePtr& h, driver::BlockDeviceRecord& record);
int ioctl_blk_destroy(const VornaHandlePtr& h, std::uint32_t instance);
int ioctl_blk_reset(const VornaHandlePtr& h, std::uint32_t dg_id, std::uint32_t instance);
int ioctl_dg_create(const VornaHandlePtr& h, const driver::DriveGroupRecord& record);
int ioctl_dg_destroy(const VornaHandlePtr& h, std::uint32_t dg_id);
int ioctl_vd_create(const VornaHandlePtr& h, const driver::VirtualDriveRecord& record);
int ioctl_vd_destroy(const VornaHandlePtr& h, std::uint32_t vd_key);
int ioctl_vd_resume(const VornaHandlePtr& h, const driver::VdResumeRecord& record);
// The driver's CPU count, or -5 (also when it reports none).
int ioctl_get_cpu_nr(const VornaHandlePtr& h);
int ioctl_dg_reset(const VornaHandlePtr& h, std::uint32_t dg_id);
int ioctl_dblfw_setup(const VornaHandlePtr& h, const driver::DoorbellForwardRecord& record);
int ioctl_dblfw_clear(const VornaHandlePtr& h, std::uint32_t instance);
int ioctl_get_version(const VornaHandlePtr& h, std::string& version);
int ioctl_forcekmem_set(const VornaHandlePtr& h, const std::string& nqn);
// Moves `header.length` bytes between the drive and the buffer at
// `header.buffer_address`: a write sends them after the header, a read
// receives them there.
int ioctl_pci_internal_io(const VornaHandlePtr& h, const driver::InternalIoHeader& header);
int ioctl_set_dg_id(const VornaHandlePtr& h, const std::string& nqn, std::uint32_t dg_id);
int ioctl_pci_nvme_ctrler_disable(const VornaHandlePtr& h, std::uint32_t instance);
int ioctl_dg_resume(const VornaHandlePtr& h, const driver::DriveGroupResumeRecord& record);
int ioctl_get_test_info(const VornaHandlePtr& h, driver::TestInfoRecord& out);

}  // namespace vorna
