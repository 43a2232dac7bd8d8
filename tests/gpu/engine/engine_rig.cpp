/*
 * Builds an in-process test rig for the engine: a fake DMA pool whose host pages stand in for
 * kernel and GPU memory, fake member drives with their own submission and completion rings, and a
 * set of disk-group queues that a test drives by hand. The constructor lays out the disk-group
 * record, the queue-pair descriptors and the drives, then starts a controller thread that polls
 * every member queue until the rig is destroyed. A test posts a command with post, write or read,
 * calls the worker's serve_one to turn it into member commands, and takes the completion back.
 * Meanwhile the controller thread runs member reads and writes against each drive's byte store and
 * counts them. Doorbells and completion status words cross threads only through the
 * acquire/release atomic_ref helpers.
 */
#include "tests/gpu/engine/engine_rig.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/engine/nvme_status.h"

namespace vorna::engine::testing {
namespace {

// Page size used for allocation rounding, PRP alignment checks, PRP list sizing and drive blocks
// throughout the rig.
constexpr std::uint64_t kPage = 4096;

// Acquire load through atomic_ref, pairing with store's release so that data written before a
// doorbell or status update is visible; const_cast is needed because atomic_ref takes a non-const
// object.
template <class T>
T load(const T* p) {
  return std::atomic_ref<T>(*const_cast<T*>(p)).load(std::memory_order_acquire);
}
template <class T>
void store(T* p, T v) {
  std::atomic_ref<T>(*p).store(v, std::memory_order_release);
}

// Doorbells are 4-byte words, SQ tail then CQ head for each queue id: qid 2 uses byte 16 for its
// SQ and byte 20 for its CQ. Queue ids must stay below 512 to fit the one-page doorbell block.
std::uint32_t* doorbell(PageMemory& page, int qid, bool completion) {
  return reinterpret_cast<std::uint32_t*>(page.data() + (2 * qid + (completion ? 1 : 0)) * 4);
}

std::uint64_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Zeroes the descriptor first so every field not set here reads as zero, then records host
// addresses for the rings and for this qid's two doorbell words.
void init_descriptor(NvmeQueuePair& qp, int qid, PageMemory& doorbells, PageMemory& sq, PageMemory& cq) {
  std::memset(&qp, 0, sizeof qp);
  qp.sq_device = address_of(sq.data());
  qp.cq_device = address_of(cq.data());
  qp.sq_doorbell_device = address_of(doorbell(doorbells, qid, false));
  qp.cq_doorbell_device = address_of(doorbell(doorbells, qid, true));
  qp.queue_id = static_cast<std::uint16_t>(qid);
  qp.initialised = kQueuePairInitialised;
}

}  // namespace

// Rounds up to whole pages because aligned_alloc needs a size that is a multiple of the alignment:
// 5000 bytes becomes 8192. The zero fill means fresh ring entries carry phase bit 0.
PageMemory::PageMemory(std::size_t size)
    : bytes(static_cast<std::uint8_t*>(std::aligned_alloc(kPage, (size + kPage - 1) / kPage * kPage))) {
  std::memset(bytes.get(), 0, (size + kPage - 1) / kPage * kPage);
}

// Releases memory from aligned_alloc with free, as the C library requires.
void PageMemory::Free::operator()(std::uint8_t* p) const { std::free(p); }

FakeDma::FakeDma(std::uint32_t kern_pages, std::uint32_t gpu_pages)
    : kern_pages_(kern_pages),
      gpu_pages_(gpu_pages),
      kern_(kern_pages * kPage),
      gpu_(gpu_pages * kPage),
      pool_(std::make_unique<DmaPoolInfo>()),
      offs_(kAddrOffsCount, kAddrOffsUnmapped),
      kern_table_(kern_pages),
      gpu_table_(gpu_pages),
      kern_tables_(kDmaPoolMaxNodes, 0),
      gpu_tables_(kDmaPoolMaxNodes, 0) {
  std::memset(pool_.get(), 0, sizeof(DmaPoolInfo));
  // Node 3 only, so that a node number mixed up with a list index shows.
  constexpr int kNode = 3;
  // One 8-byte bus address per page, rounded up to pages: 600 pages need 4800 bytes, so 2 table
  // pages.
  const auto table_pages = [](std::uint32_t pages) { return (pages * 8 + 4095) / 4096; };
  pool_->node_count = 1;
  pool_->node_list[0] = kNode;
  pool_->kern_node_data_pages = kern_pages;
  pool_->kern_node_pages = kern_pages + table_pages(kern_pages);
  pool_->gpu_node_data_pages = gpu_pages;
  pool_->gpu_node_pages = gpu_pages + table_pages(gpu_pages);
  pool_->kern_node_addr[kNode] = kKernDriverBase;
  pool_->gpu_node_addr[kNode] = kGpuDriverBase;
  // Driver address plus this offset gives the host pointer, so kKernDriverBase maps to the first
  // byte of kern_.
  offs_[kAddrOffsKernDevice + kNode] =
      static_cast<std::int64_t>(address_of(kern_.data()) - kKernDriverBase);
  offs_[kAddrOffsGpuDevice + kNode] = static_cast<std::int64_t>(address_of(gpu_.data()) - kGpuDriverBase);
  // Bus addresses are contiguous and one page apart, which lets bus_to_host map them back by
  // subtraction.
  for (std::uint32_t i = 0; i < kern_pages; ++i) kern_table_[i] = kKernBusBase + i * kPage;
  for (std::uint32_t i = 0; i < gpu_pages; ++i) gpu_table_[i] = kGpuBusBase + i * kPage;
  kern_tables_[kNode] = address_of(kern_table_.data());
  gpu_tables_[kNode] = address_of(gpu_table_.data());
}

DmaTables FakeDma::tables() const {
  return DmaTables{pool_.get(), offs_.data(), kern_tables_.data(), gpu_tables_.data()};
}

// Returns a pointer only when the whole range [bus, bus + bytes) lies inside one region; otherwise
// it returns nullptr, which data_pages turns into a transfer error.
std::uint8_t* FakeDma::bus_to_host(std::uint64_t bus, std::size_t bytes) const {
  if (bus >= kKernBusBase && bus - kKernBusBase + bytes <= kern_pages_ * kPage) {
    return kern_.data() + (bus - kKernBusBase);
  }
  if (bus >= kGpuBusBase && bus - kGpuBusBase + bytes <= gpu_pages_ * kPage) {
    return gpu_.data() + (bus - kGpuBusBase);
  }
  return nullptr;
}

// The kernel region gives each worker kPagesPerQueue pages for data and PRP lists. The GPU region
// gives each worker scratch pages, plus walk_pages.
EngineRig::EngineRig(const RigOptions& o)
    : workers_(o.workers),
      page_(std::make_unique<IPCPage>()),
      qps_(kNvmeQueuePairCount),
      lock_words_(1024, 0),
      dma_(kPagesPerQueue * static_cast<std::uint32_t>(o.workers),
           kScratchPagesPerWorker * static_cast<std::uint32_t>(o.workers) + o.walk_pages) {
  std::memset(page_.get(), 0, sizeof(IPCPage));
  // Descriptors not set up below keep the 0xFF fill rather than zeros.
  std::memset(qps_.data(), 0xFF, qps_.size() * sizeof(NvmeQueuePair));
  const int d = data_drive_count(o.mode, o.members);
  // RAID10 uses two member blocks per row, so a drive of 1000 blocks gives 500 rows; the array
  // size is rows times the number of data drives.
  const std::uint64_t rows = o.mode == RaidMode::kRaid10 ? o.member_blocks / 2 : o.member_blocks;
  geo_ = RaidGeometry{o.mode, o.members, rows * static_cast<std::uint64_t>(d)};

  // The record is filled byte-wise at fixed offsets with memcpy, so field alignment does not
  // matter.
  std::uint8_t* r = record();
  const auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(r + at, &v, 2); };
  const std::uint64_t blocks = geo_.block_num;
  put16(kDgRecordMode, static_cast<std::uint16_t>(o.mode));
  put16(kDgRecordState, 2);
  r[kDgRecordMemberCount] = static_cast<std::uint8_t>(o.members);
  std::memcpy(r + kDgRecordBlockNum, &blocks, 8);
  for (int m = 0; m < o.members; ++m) {
    auto drive = std::make_unique<FakeDrive>();
    drive->instance = instance_of(m);
    drive->lba_shift = o.lba_shift;
    drive->store.assign(o.member_blocks * kPage, 0);
    drive->doorbells = std::make_unique<PageMemory>(kPage);
    // Queue ids start at 1; queue q is stored at index q - 1, which serve_member_queue relies on.
    for (int q = 1; q <= o.workers; ++q) {
      FakeDrive::Queue queue;
      queue.sq = std::make_unique<PageMemory>(kDriveSqBytes);
      queue.cq = std::make_unique<PageMemory>(kDriveCqBytes);
      init_descriptor(qps_[static_cast<std::size_t>(drive_queue_pair_number(drive->instance, q))], q,
                      *drive->doorbells, *queue.sq, *queue.cq);
      drive->queues.push_back(std::move(queue));
    }
    std::uint8_t* entry = r + kDgRecordMembers + kDgMemberEntrySize * static_cast<std::size_t>(m);
    entry[kDgMemberInstance] = static_cast<std::uint8_t>(drive->instance);
    entry[kDgMemberState] = static_cast<std::uint8_t>(kPdOnline);
    entry[kDgMemberKind] = 1;
    // Low bits carry kMemberDepthLog and bits 4 and up carry lba_shift.
    entry[kDgMemberQueue] = static_cast<std::uint8_t>(kMemberDepthLog | (o.lba_shift << 4));
    const std::uint32_t nsid = 1;
    std::memcpy(entry + kDgMemberParam, &nsid, 4);
    page_->pd_state[drive->instance] = kPdOnline;
    drives_.push_back(std::move(drive));
  }
  dg_doorbells_ = std::make_unique<PageMemory>(kPage);
  for (int q = 1; q <= o.workers; ++q) {
    DgQueue queue;
    queue.sq = std::make_unique<PageMemory>(kDgSqBytes);
    queue.cq = std::make_unique<PageMemory>(kDgCqBytes);
    init_descriptor(qps_[static_cast<std::size_t>(dg_queue_pair_number(kDg, q))], q, *dg_doorbells_,
                    *queue.sq, *queue.cq);
    dg_queues_.push_back(std::move(queue));
  }
  // Started last, because controller_loop reads drives_ and their queues without any lock.
  controller_ = std::thread([this] { controller_loop(); });
}

// The controller checks stop_ once per pass, so join waits at most one sweep of the queues.
EngineRig::~EngineRig() {
  stop_ = true;
  controller_.join();
}

EngineShared EngineRig::shared() {
  return EngineShared{page_.get(),
                      qps_.data(),
                      dma_.tables(),
                      StripeLocks{lock_words_.data(), static_cast<std::uint32_t>(lock_words_.size() - 1)},
                      FailedMembers{&failed_mask_},
                      workers_,
                      workers_,
                      // Generous: a loaded machine or a sanitizer may keep the
                      // drives' thread waiting; a case about the timeout sets
                      // its own.
                      10'000'000'000,
                      CheckEvents{cc_events_.data(), &cc_event_count_}};
}

// Changes only the member byte in the record; page_->pd_state keeps its value.
void EngineRig::set_member_state(int member, std::uint8_t state) {
  record()[kDgRecordMembers + kDgMemberEntrySize * static_cast<std::size_t>(member) + kDgMemberState] = state;
}

void EngineRig::ring_sq(int qid, std::uint32_t tail) { store(doorbell(*dg_doorbells_, qid, false), tail); }

// Writes at the tail, advances it with wrap-around, then rings the new tail. Nothing checks
// whether the ring is full.
void EngineRig::post(int qid, NvmeSubmission cmd) {
  DgQueue& q = dg_queues_[static_cast<std::size_t>(qid - 1)];
  reinterpret_cast<NvmeSubmission*>(q.sq->data())[q.tail] = cmd;
  q.tail = queue_next(q.tail, kDgQueueDepth);
  ring_sq(qid, q.tail);
}

// An entry is new only when its phase bit equals the expected phase; otherwise the call returns a
// completion with command_id 0xFFFF and leaves the head alone. Wrapping the head to 0 flips the
// expected phase, because the next lap's entries carry the other bit.
NvmeCompletion EngineRig::take_completion(int qid) {
  DgQueue& q = dg_queues_[static_cast<std::size_t>(qid - 1)];
  auto* e = reinterpret_cast<NvmeCompletion*>(q.cq->data()) + q.cq_head;
  if ((load(&e->status) & kNvmePhaseBit) != q.phase) return NvmeCompletion{0, 0, 0, 0, 0xFFFF, 0};
  NvmeCompletion out = *e;
  q.cq_head = queue_next(q.cq_head, kDgQueueDepth);
  if (q.cq_head == 0) q.phase ^= 1;
  store(doorbell(*dg_doorbells_, qid, true), q.cq_head);
  return out;
}

// Page k of the kernel-region slice that belongs to qid.
std::uint8_t* EngineRig::data_page(int qid, std::uint32_t k) const {
  return dma_.kern_host(static_cast<std::uint32_t>(qid - 1) * kPagesPerQueue + k);
}

// Data pages run from base to base + blocks - 1. PRP1 is page 0, and PRP2 is either page 1 or a
// list starting at base + 1040. With 600 blocks, entries j=1..511 fill slots 0..510. At j=512 the
// slot is 511 and 88 entries remain, so slot 511 chains to the next list page. A single remaining
// entry fills slot 511 directly.
NvmeSubmission EngineRig::rw_command(std::uint8_t opcode, int qid, std::uint64_t start,
                                     std::uint32_t blocks) {
  constexpr std::uint32_t kListFirst = 1040;
  const std::uint32_t base = static_cast<std::uint32_t>(qid - 1) * kPagesPerQueue;
  NvmeSubmission c{};
  c.opcode = opcode;
  // Ids are 0x100 to 0x1FF, taken from the low byte of start, so run can match the completion.
  c.command_id = static_cast<std::uint16_t>(0x100 + start % 0x100);
  c.nsid = 1;
  c.prp1 = dma_.kern_driver(base);
  c.cdw10 = static_cast<std::uint32_t>(start);
  c.cdw11 = static_cast<std::uint32_t>(start >> 32);
  // The block count is zero-based in the low 16 bits.
  c.cdw12 = (blocks - 1) & 0xFFFFu;
  if (blocks == 2) c.prp2 = dma_.kern_driver(base + 1);
  if (blocks > 2) {
    std::uint32_t list_page = base + kListFirst;
    c.prp2 = dma_.kern_driver(list_page);
    std::uint32_t slot = 0;
    for (std::uint32_t j = 1; j < blocks; ++j) {
      auto* list = reinterpret_cast<std::uint64_t*>(dma_.kern_host(list_page));
      if (slot == 511 && blocks - j > 1) {
        ++list_page;
        list[slot] = dma_.kern_driver(list_page);
        list = reinterpret_cast<std::uint64_t*>(dma_.kern_host(list_page));
        slot = 0;
      }
      list[slot++] = dma_.kern_driver(base + j);
    }
  }
  return c;
}

// Works only because serve_one finishes the command synchronously. A missing completion, or one
// with another id, yields 0xFFFF.
std::uint16_t EngineRig::run(EngineWorker<CpuEnv>& worker, int qid, NvmeSubmission cmd) {
  post(qid, cmd);
  worker.serve_one(kDg, qid);
  const NvmeCompletion done = take_completion(qid);
  if (done.command_id != cmd.command_id) return 0xFFFF;
  return nvme_status_code(done.status);
}

std::uint16_t EngineRig::write(EngineWorker<CpuEnv>& worker, int qid, std::uint64_t start,
                               const std::vector<std::uint8_t>& data) {
  // Integer division drops any trailing partial page of data.
  const auto blocks = static_cast<std::uint32_t>(data.size() / kPage);
  for (std::uint32_t k = 0; k < blocks; ++k) std::memcpy(data_page(qid, k), data.data() + k * kPage, kPage);
  return run(worker, qid, rw_command(kNvmeOpWrite, qid, start, blocks));
}

std::uint16_t EngineRig::read(EngineWorker<CpuEnv>& worker, int qid, std::uint64_t start,
                              std::uint32_t blocks, std::vector<std::uint8_t>* data) {
  // The 0xEE fill exposes pages that the read left unwritten.
  for (std::uint32_t k = 0; k < blocks; ++k) std::memset(data_page(qid, k), 0xEE, kPage);
  const std::uint16_t status = run(worker, qid, rw_command(kNvmeOpRead, qid, start, blocks));
  data->resize(blocks * kPage);
  for (std::uint32_t k = 0; k < blocks; ++k) std::memcpy(data->data() + k * kPage, data_page(qid, k), kPage);
  return status;
}

std::uint32_t EngineRig::member_reads() const {
  std::uint32_t n = 0;
  for (const auto& d : drives_) n += d->reads;
  return n;
}

std::uint32_t EngineRig::member_writes() const {
  std::uint32_t n = 0;
  for (const auto& d : drives_) n += d->writes;
  return n;
}

// Even members serve queues 1..workers and odd members serve them in reverse order.
void EngineRig::controller_loop() {
  while (!stop_) {
    // Drives run independently: odd members take their queues in the other
    // order, so commands racing on two queues land in different orders.
    for (std::size_t i = 0; i < drives_.size(); ++i) {
      for (int k = 0; k < workers_; ++k) serve_member_queue(*drives_[i], i % 2 == 0 ? k + 1 : workers_ - k);
    }
    std::this_thread::yield();
  }
}

void EngineRig::serve_member_queue(FakeDrive& d, int qid) {
  FakeDrive::Queue& q = d.queues[static_cast<std::size_t>(qid - 1)];
  // Reads the tail once per call. A tail at or beyond kDriveQueueDepth is ignored, and nothing is
  // consumed.
  const std::uint32_t tail = load(doorbell(*d.doorbells, qid, false));
  while (q.head != tail && tail < kDriveQueueDepth) {
    const NvmeSubmission cmd = reinterpret_cast<NvmeSubmission*>(q.sq->data())[q.head];
    q.head = queue_next(q.head, kDriveQueueDepth);
    // kSilent consumes the command but posts no completion, so the engine sees a timeout.
    const DriveFault fault = d.fault.load();
    if (fault == DriveFault::kSilent) continue;
    std::uint16_t status = kNvmeSuccess;
    if (cmd.opcode == kNvmeOpRead || cmd.opcode == kNvmeOpWrite) {
      const std::uint64_t lba = cmd.cdw10 | (std::uint64_t{cmd.cdw11} << 32);
      // The zero-based block count is scaled by lba_shift: cdw12 = 1 with shift 12 gives 8192
      // bytes.
      const std::uint64_t bytes = std::uint64_t{(cmd.cdw12 & 0xFFFFu) + 1} << d.lba_shift;
      const std::uint64_t offset = lba << d.lba_shift;
      const auto pages = data_pages(cmd, bytes);
      const bool write = cmd.opcode == kNvmeOpWrite;
      const auto blocks = static_cast<std::uint32_t>((bytes + kPage - 1) / kPage);
      (write ? d.writes : d.reads) += blocks;
      (write ? d.write_commands : d.read_commands) += 1;
      if (write && (cmd.cdw12 & kNvmeForceUnitAccess) != 0) d.fua_writes += blocks;
      // Fails when the command's end, rounded up to pages, passes bad_from: offset 0 with 8192
      // bytes ends at page 2, and it fails if bad_from < 2.
      if (fault == DriveFault::kError || (offset + bytes + kPage - 1) / kPage > d.bad_from.load()) {
        status = write ? kNvmeWriteFault : kNvmeUnrecoveredReadError;
      } else if (pages.empty() || offset + bytes > d.store.size()) {
        status = kNvmeDataTransferError;
      } else {
        std::uint64_t at = 0;
        for (std::uint8_t* page : pages) {
          const std::uint64_t n = std::min(kPage, bytes - at);
          if (write) {
            std::memcpy(d.store.data() + offset + at, page, n);
          } else {
            std::memcpy(page, d.store.data() + offset + at, n);
          }
          at += n;
        }
      }
    } else if (cmd.opcode == kNvmeOpFlush) {
      d.flushes += 1;
      if (fault == DriveFault::kError) status = kNvmeWriteFault;
    } else {
      status = kNvmeInvalidOpcode;
    }
    // All other fields are written first, and the status word goes last with release, so a reader
    // that sees the new phase also sees the rest.
    auto* e = reinterpret_cast<NvmeCompletion*>(q.cq->data()) + q.cq_tail;
    e->result = 0;
    e->sq_head = static_cast<std::uint16_t>(q.head);
    e->sq_id = static_cast<std::uint16_t>(qid);
    e->command_id = cmd.command_id;
    // The status code goes in bits 1 and up, and bit 0 holds the phase.
    store(&e->status, static_cast<std::uint16_t>((status << 1) | q.phase));
    q.cq_tail = queue_next(q.cq_tail, kDriveQueueDepth);
    if (q.cq_tail == 0) q.phase ^= 1;
  }
}

// An empty result marks a malformed transfer. That covers zero length, an unaligned PRP1, more
// pages than one list can name, a misaligned or page-crossing list, and unmapped or unaligned
// pages.
std::vector<std::uint8_t*> EngineRig::data_pages(const NvmeSubmission& cmd, std::uint64_t bytes) const {
  // Whole pages only: the engine's member commands start on a page.
  const std::uint64_t count = (bytes + kPage - 1) / kPage;
  const std::uint64_t list_entries = kPage / sizeof(std::uint64_t);
  // One list page holds 512 entries, so at most 513 pages including PRP1.
  if (count == 0 || cmd.prp1 % kPage != 0 || count > 1 + list_entries) return {};
  std::vector<std::uint64_t> bus{cmd.prp1};
  if (count == 2) {
    bus.push_back(cmd.prp2);
  } else if (count > 2) {
    if (cmd.prp2 % sizeof(std::uint64_t) != 0) return {};
    const std::uint64_t entries = count - 1;
    // One list page: the entries may not run past its end.
    if (cmd.prp2 % kPage + entries * sizeof(std::uint64_t) > kPage) return {};
    const std::uint8_t* list = dma_.bus_to_host(cmd.prp2, entries * sizeof(std::uint64_t));
    if (list == nullptr) return {};
    for (std::uint64_t i = 0; i < entries; ++i) {
      std::uint64_t entry = 0;
      std::memcpy(&entry, list + i * sizeof entry, sizeof entry);
      bus.push_back(entry);
    }
  }
  std::vector<std::uint8_t*> pages;
  for (const std::uint64_t b : bus) {
    // Every page must be page-aligned and mapped for the full page.
    std::uint8_t* page = b % kPage == 0 ? dma_.bus_to_host(b, kPage) : nullptr;
    if (page == nullptr) return {};
    pages.push_back(page);
  }
  return pages;
}

// Deterministic for a given seed, so a test can regenerate expected data instead of storing it.
std::vector<std::uint8_t> pattern(std::size_t blocks, unsigned seed) {
  std::vector<std::uint8_t> out(blocks * kPage);
  std::mt19937 rng(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

}  // namespace vorna::engine::testing
