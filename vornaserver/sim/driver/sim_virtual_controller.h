// The kernel driver's virtual NVMe controller: the reads and writes of a
// virtual drive's disk become commands on its group's drive-group queues
// (the buffers and doorbell page the driver preallocated for the group),
// with their data in pages of the driver's kernel pool, and complete from
// the queues' completion queues. Nothing in the driver serves those queues:
// the GPU's engine does. While a command waits, the IPC page's pending_work
// counts it, and a command put on an empty count raises the driver's
// activity event (4), again every 100 ms while it waits, so that a server
// that let its idle kernels end launches them again. A command that no one
// completes in time fails the transfer (1117) rather than hang it.
//
// What the engine finds in an entry: opcode read (0x02) or write (0x01),
// nsid = virtual-drive id + 1, the starting block and the count in the
// group's 4 KiB blocks (the driver has added the drive's first block, so
// the engine never needs to know where a drive lies), PRP1/PRP2 (a PRP
// list beyond two pages).
//
// Like a driver with a queue per CPU, the controller uses queues 1 to
// kQueuesPerGroup of a group (no more than the machine has CPUs, the queues
// the engine serves), each with one command at a time and its own pages in
// the kernel pool; transfers of the same group run side by side. A
// transfer goes as commands of at most 128 KiB (one pass of the engine),
// never split smaller: every command costs the engine a pass and its member
// commands. The disk's 512-byte sectors that do not fill a block make
// the driver read the block, change those sectors and write it back, with
// no other transfer of the group in between.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/sim/base/sim_wake_lines.h"
#include "vornaserver/sim/driver/sim_dma_memory.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

class SimKernelDriver;

class SimVirtualController {
 public:
  static constexpr std::uint32_t kSectorBytes = 512;
  static constexpr std::uint32_t kBlockBytes = 4096;
  static constexpr std::uint32_t kCommandBytes = 128 * 1024;
  static constexpr std::uint32_t kQueuesPerGroup = 8;
  // Data pages of a command, then its PRP-list page, per queue.
  static constexpr std::uint32_t kPagesPerQueue = kCommandBytes / 4096 + 1;

  // `work_waiting` raises the driver's activity event (may be empty).
  SimVirtualController(std::weak_ptr<SimKernelDriver> driver, std::chrono::milliseconds timeout,
                       std::function<void()> work_waiting = {});
  ~SimVirtualController();

  // A transfer of the disk of virtual drive `vd_key` (dg id << 16 | vd id):
  // whole sectors from byte `offset` of the drive. Sectors past the drive's
  // end: 87. A drive or group the
  // driver no longer has: 1167; no room in the kernel pool: 1450; a
  // command failing or not completed in time, or a queue full of commands
  // no engine took: 1117.
  IoResult transfer(std::uint32_t vd_key, bool write, std::uint64_t offset, void* buffer,
                    DWord length);

 private:
  // The driver's side of one drive-group queue; used by one command at a time.
  struct Queue {
    std::uint64_t creation = 0;
    std::uint32_t sq_tail = 0;
    engine::CqCursor cq = engine::cq_start();
    std::uint16_t next_command = 0;
    // Commands put on the queue whose completion has not come (those that
    // timed out stay there); a full queue takes no more.
    std::uint32_t in_queue = 0;
    // Bumped when the GPU posts to this queue's completions; its waiter sleeps on it.
    SimEventCount completions;
    const std::uint8_t* heard_cq = nullptr;  // where `heard` listens
    SimWakeListener heard;
  };
  struct Layout;
  struct Group {
    // Whole-block transfers share it; a sector update holds it alone.
    std::shared_mutex transfers;
    std::mutex queues_mutex;
    std::condition_variable queue_freed;
    std::array<bool, kQueuesPerGroup> busy{};
    std::array<Queue, kQueuesPerGroup> queues;
    std::atomic<const Layout*> layout{nullptr};  // one of layouts_
  };

  struct Place;
  struct InFlight;
  // The group's layout in `memory`, worked out anew; null when the memory
  // lacks a part of it.
  const Layout* lay_out(std::uint32_t dg, const std::shared_ptr<SimDmaMemory>& memory);
  // Takes a free queue of the group (waits for one).
  int take_queue(Group& g, std::uint32_t usable);
  void give_queue(Group& g, int index);
  // Puts one command on queue `index`: `blocks` group blocks from `block`,
  // data in the queue's pages. 0, or the transfer's failure.
  DWord submit(Group& g, const Place& place, int index, bool write, std::uint64_t block,
               std::uint32_t blocks, InFlight* out);
  // Waits for the command's completion. 0, or the transfer's failure.
  DWord finish(Group& g, const Place& place, InFlight& command);
  DWord run_command(Group& g, const Place& place, int index, bool write, std::uint64_t block,
                    std::uint32_t blocks);
  IoResult sector_transfer(Group& g, const Place& place, bool write, std::uint64_t offset,
                           std::uint8_t* bytes, DWord length);
  // The bytes of each command of a whole-block transfer of `length`.
  std::uint32_t piece_bytes(const Place& place, DWord length) const;
  IoResult block_transfer(Group& g, const Place& place, bool write, std::uint64_t offset,
                          std::uint8_t* bytes, DWord length);

  std::weak_ptr<SimKernelDriver> driver_;
  std::chrono::milliseconds timeout_;
  std::function<void()> work_waiting_;
  std::array<Group, 4> groups_;
  std::mutex layouts_mutex_;
  std::vector<std::unique_ptr<Layout>> layouts_;  // kept while a transfer may use them
};

}  // namespace vorna::sim
