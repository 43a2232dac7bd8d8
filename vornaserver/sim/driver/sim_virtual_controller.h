// The kernel driver's virtual NVMe controller: the reads and writes of a
// virtual drive's disk become commands on its group's drive-group queue 1
// (the buffers and doorbell page the driver preallocated for the group),
// with their data in pages of the driver's kernel pool, and complete from
// the group's completion queue. Nothing in the driver serves those queues:
// the GPU's engine does. While a command waits, the IPC page's pending_work
// counts it, and a command put on an empty count raises the driver's
// activity event (4), again every 100 ms while it waits, so that a server
// that let its idle kernels end launches them again. A command that no one completes in time fails the
// transfer (1117) rather than hang it.
//
// What the engine finds in an entry: opcode read (0x02) or write (0x01),
// nsid = virtual-drive id + 1, the starting block and the count in the
// group's 4 KiB blocks (the driver has added the drive's first block, so
// the engine never needs to know where a drive lies), PRP1/PRP2 (a PRP
// list beyond two pages). A disk transfer goes as commands of at most
// 128 KiB, one at a time per group; the disk's 512-byte sectors that do
// not fill a block make the driver read the block, change those sectors
// and write it back (under the group's lock, so no other transfer of the
// group comes between).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

class SimKernelDriver;

class SimVirtualController {
 public:
  static constexpr std::uint16_t kQueueId = 1;
  static constexpr std::uint32_t kSectorBytes = 512;
  static constexpr std::uint32_t kBlockBytes = 4096;
  static constexpr std::uint32_t kCommandBytes = 128 * 1024;
  // Data pages of a command, then its PRP-list page, per group.
  static constexpr std::uint32_t kPagesPerGroup = kCommandBytes / 4096 + 1;

  // `work_waiting` raises the driver's activity event (may be empty).
  SimVirtualController(std::weak_ptr<SimKernelDriver> driver, std::chrono::milliseconds timeout,
                       std::function<void()> work_waiting = {});

  // A transfer of the disk of virtual drive `vd_key` (dg id << 16 | vd id):
  // whole sectors from byte `offset` of the drive. Sectors past the drive's
  // end: 87. A drive or group the
  // driver no longer has: 1167; no room in the kernel pool: 1450; a
  // command failing or not completed in time, or a queue full of commands
  // no engine took: 1117.
  IoResult transfer(std::uint32_t vd_key, bool write, std::uint64_t offset, void* buffer,
                    DWord length);

 private:
  // The driver's side of one group's queue 1.
  struct GroupQueue {
    std::mutex mutex;  // one command at a time
    std::uint64_t creation = 0;
    std::uint32_t sq_tail = 0;
    engine::CqCursor cq = engine::cq_start();
    std::uint16_t next_command = 0;
    // Commands put on the queue whose completion has not come (those that
    // timed out stay there); a full queue takes no more.
    std::uint32_t in_queue = 0;
  };

  struct Place;
  // One command on the group's queue: `blocks` group blocks from `block`,
  // data in the group's first pages. 0, or the transfer's failure.
  DWord run_command(GroupQueue& q, const Place& place, bool write, std::uint64_t block,
                    std::uint32_t blocks);

  std::weak_ptr<SimKernelDriver> driver_;
  std::chrono::milliseconds timeout_;
  std::function<void()> work_waiting_;
  std::array<GroupQueue, 4> groups_;
};

}  // namespace vorna::sim
