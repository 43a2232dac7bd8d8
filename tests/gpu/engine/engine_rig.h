// A drive group in memory for the engine core's tests: the IPC page with one
// active record, the queue descriptors, DMA pools whose bus addresses differ
// from every other address (a mix-up reaches no memory), member drives that
// execute NVMe commands on byte arrays from a controller thread, and the
// kernel driver's side of the drive-group queues.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "vornaserver/gpu/engine/cpu_env.h"
#include "vornaserver/gpu/engine/engine_core.h"
#include "vornaserver/gpu/engine/raid_layout.h"
#include "vornaserver/gpu/shared/cc_events.h"
#include "vornaserver/gpu/shared/ipc_page.h"
#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna::engine::testing {

// 4 KiB-aligned zeroed memory.
struct PageMemory {
  explicit PageMemory(std::size_t size);
  std::uint8_t* data() const { return bytes.get(); }
  struct Free {
    void operator()(std::uint8_t* p) const;
  };
  std::unique_ptr<std::uint8_t, Free> bytes;
};

// One kernel pool node (command data) and one GPU pool node (engine scratch).
class FakeDma {
 public:
  static constexpr std::uint64_t kKernDriverBase = 0x40'0000'0000ull;
  static constexpr std::uint64_t kGpuDriverBase = 0x50'0000'0000ull;
  static constexpr std::uint64_t kKernBusBase = 0x7100'0000'0000ull;
  static constexpr std::uint64_t kGpuBusBase = 0x7200'0000'0000ull;

  FakeDma(std::uint32_t kern_pages, std::uint32_t gpu_pages);
  DmaTables tables() const;
  std::uint64_t kern_driver(std::uint32_t page) const { return kKernDriverBase + page * 4096ull; }
  std::uint8_t* kern_host(std::uint32_t page) const { return kern_.data() + page * 4096ull; }
  // What a member drive's DMA reaches at a bus address, or null.
  std::uint8_t* bus_to_host(std::uint64_t bus, std::size_t bytes) const;

 private:
  std::uint32_t kern_pages_;
  std::uint32_t gpu_pages_;
  PageMemory kern_;
  PageMemory gpu_;
  std::unique_ptr<DmaPoolInfo> pool_;
  std::vector<std::int64_t> offs_;
  std::vector<std::uint64_t> kern_table_;
  std::vector<std::uint64_t> gpu_table_;
  std::vector<std::uint64_t> kern_tables_;
  std::vector<std::uint64_t> gpu_tables_;
};

// How a member answers.
enum class DriveFault { kNone, kError, kSilent };

struct FakeDrive {
  int instance = 0;
  std::uint32_t lba_shift = 12;
  std::vector<std::uint8_t> store;
  std::atomic<DriveFault> fault{DriveFault::kNone};
  // Reads and writes that reach this member block or past it fail (a bad
  // stretch of media): a command over several blocks fails part way.
  std::atomic<std::uint64_t> bad_from{~std::uint64_t{0}};
  // Blocks moved, and the commands that moved them.
  std::atomic<std::uint32_t> reads{0};
  std::atomic<std::uint32_t> writes{0};
  std::atomic<std::uint32_t> read_commands{0};
  std::atomic<std::uint32_t> write_commands{0};
  std::atomic<std::uint32_t> flushes{0};
  std::atomic<std::uint32_t> fua_writes{0};  // blocks written asking for stable media
  struct Queue {
    std::unique_ptr<PageMemory> sq;
    std::unique_ptr<PageMemory> cq;
    std::uint32_t head = 0;
    std::uint32_t cq_tail = 0;
    std::uint16_t phase = 1;
  };
  std::vector<Queue> queues;  // by queue id - 1
  std::unique_ptr<PageMemory> doorbells;
  std::uint8_t* block(std::uint64_t member_block) { return store.data() + member_block * 4096; }
};

struct RigOptions {
  RaidMode mode = RaidMode::kRaid5;
  int members = 4;
  std::uint64_t member_blocks = 64;
  int workers = 1;
  std::uint32_t lba_shift = 12;
  // GPU pool pages past the workers' scratch, where the background walk
  // takes its runs' blocks (fewer than a worker's scratch: none, and the
  // walk makes do with the walking worker's scratch).
  std::uint32_t walk_pages = 0;
};

class EngineRig {
 public:
  static constexpr int kDg = 1;
  static constexpr std::uint32_t kMemberDepthLog = 9;

  explicit EngineRig(const RigOptions& options);
  ~EngineRig();

  EngineShared shared();
  RaidGeometry geometry() const { return geo_; }
  IPCPage& page() { return *page_; }
  std::vector<NvmeQueuePair>& qps() { return qps_; }
  FakeDrive& drive(int member) { return *drives_[static_cast<std::size_t>(member)]; }
  int instance_of(int member) const { return 2 * member + 1; }
  std::uint8_t* record() { return page_->active_dg[kDg].bytes; }
  void set_member_state(int member, std::uint8_t state);

  // Kernel-driver side of drive-group queue `qid`: posting, ringing, and
  // taking the completion (waits up to a few seconds; a zero status word
  // with command id 0xFFFF when none came).
  void post(int qid, NvmeSubmission cmd);
  NvmeCompletion take_completion(int qid);
  void ring_sq(int qid, std::uint32_t tail);
  std::uint32_t sq_tail(int qid) const { return dg_queues_[static_cast<std::size_t>(qid - 1)].tail; }

  // A read or write of `blocks` group blocks through queue `qid` served by
  // `worker` on the calling thread; data pages come from the queue's own
  // region of the kernel pool. The completion's status field.
  std::uint16_t write(EngineWorker<CpuEnv>& worker, int qid, std::uint64_t start,
                      const std::vector<std::uint8_t>& data);
  std::uint16_t read(EngineWorker<CpuEnv>& worker, int qid, std::uint64_t start, std::uint32_t blocks,
                     std::vector<std::uint8_t>* data);
  std::uint16_t run(EngineWorker<CpuEnv>& worker, int qid, NvmeSubmission cmd);
  // A read or write command whose PRPs name `blocks` pages of the queue's region.
  NvmeSubmission rw_command(std::uint8_t opcode, int qid, std::uint64_t start, std::uint32_t blocks);
  std::uint8_t* data_page(int qid, std::uint32_t k) const;

  std::uint32_t failed_mask() const { return failed_mask_; }
  // The consistency-check findings the engine appended.
  std::uint32_t cc_event_count() const { return cc_event_count_; }
  const std::vector<std::uint64_t>& cc_events() const { return cc_events_; }
  std::uint32_t member_reads() const;
  std::uint32_t member_writes() const;

 private:
  static constexpr std::uint32_t kPagesPerQueue = 1100;  // data pages, then list pages

  void controller_loop();
  void serve_member_queue(FakeDrive& d, int qid);
  // The pages a member command's PRPs name (PRP1, PRP2 or one list page); none when one is bad.
  std::vector<std::uint8_t*> data_pages(const NvmeSubmission& cmd, std::uint64_t bytes) const;

  RaidGeometry geo_;
  int workers_;
  std::unique_ptr<IPCPage> page_;
  std::vector<NvmeQueuePair> qps_;
  std::vector<std::uint32_t> lock_words_;
  std::uint32_t failed_mask_ = 0;
  std::vector<std::uint64_t> cc_events_ = std::vector<std::uint64_t>(kCcEventCapacity);
  std::uint32_t cc_event_count_ = 0;
  FakeDma dma_;
  std::vector<std::unique_ptr<FakeDrive>> drives_;
  struct DgQueue {
    std::unique_ptr<PageMemory> sq;
    std::unique_ptr<PageMemory> cq;
    std::uint32_t tail = 0;
    std::uint32_t cq_head = 0;
    std::uint16_t phase = 1;
  };
  std::vector<DgQueue> dg_queues_;
  std::unique_ptr<PageMemory> dg_doorbells_;
  std::atomic<bool> stop_{false};
  std::thread controller_;
};

std::vector<std::uint8_t> pattern(std::size_t blocks, unsigned seed);

}  // namespace vorna::engine::testing
