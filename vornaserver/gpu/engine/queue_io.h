// The two sides of NVMe queues the engine plays. On a drive-group queue it is
// the controller: it consumes the submission entries the kernel driver posts
// (up to the tail doorbell) and posts completions with the phase tag. On a
// member drive's I/O queue it is the host: it posts commands, rings the tail
// doorbell, reaps completions and rings the head doorbell.
//
// Where the engine is in each queue lives in the descriptor's own fields
// (sq_engine, cq_engine), which the host clears whenever it sets a queue up,
// together with its buffers:
//   drive-group queue: sq_engine[0] submission head, cq_engine[0] completion
//                      tail, cq_engine[1] completion wraps (phase = 1 ^ bit 0)
//   member queue:      sq_engine[0] submission tail, sq_engine[1] head as the
//                      controller last reported it, cq_engine[0] completion
//                      head, cq_engine[1] completion wraps
// Each queue has one engine worker, so these need no atomics; what the other
// side writes (doorbells, entries) is read through the environment and
// bounded before use.
#pragma once

#include <cstdint>
#include <cstring>

#include "vornaserver/gpu/engine/nvme_commands.h"
#include "vornaserver/gpu/shared/device_compat.h"
#include "vornaserver/gpu/shared/nvme_entries.h"
#include "vornaserver/gpu/shared/nvme_queue_pair.h"

namespace vorna::engine {

struct QueueView {
  NvmeQueuePair* qp;
  NvmeSubmission* sq;
  NvmeCompletion* cq;
  std::uint32_t depth;
  std::uint16_t id;
};

// The queue behind descriptor `qp`, when the host initialised it for queue
// id `id`; false (nothing usable) otherwise.
template <class Env>
VORNA_HD inline bool open_queue(const Env& env, NvmeQueuePair* qp, std::uint16_t id,
                                std::uint32_t depth, QueueView* out) {
  if (qp == nullptr || env.load(&qp->initialised) != kQueuePairInitialised ||
      env.load(&qp->queue_id) != id || depth < 2) {
    return false;
  }
  auto* sq = reinterpret_cast<NvmeSubmission*>(
      env.device_ptr(env.load(&qp->sq_device), depth * sizeof(NvmeSubmission)));
  auto* cq = reinterpret_cast<NvmeCompletion*>(
      env.device_ptr(env.load(&qp->cq_device), depth * sizeof(NvmeCompletion)));
  if (sq == nullptr || cq == nullptr) return false;
  *out = QueueView{qp, sq, cq, depth, id};
  return true;
}

template <class Env>
VORNA_HD inline std::uint32_t* doorbell_ptr(const Env& env, std::uint64_t device) {
  return reinterpret_cast<std::uint32_t*>(env.device_ptr(device, sizeof(std::uint32_t)));
}

// ---- Controller side (drive-group queues).

// The next submission entry, copied out; false when there is none. A tail
// doorbell outside the queue is taken as "nothing posted": the driver's next
// valid ring brings the queue back.
template <class Env>
VORNA_HD inline bool dg_take_command(const Env& env, QueueView& q, NvmeSubmission* out) {
  const std::uint32_t* tail_bell = doorbell_ptr(env, q.qp->sq_doorbell_device);
  if (tail_bell == nullptr) return false;
  const std::uint32_t tail = env.load(tail_bell);
  std::uint32_t head = q.qp->sq_engine[0];
  if (!queue_index_valid(tail, q.depth)) return false;
  if (!queue_index_valid(head, q.depth)) head = tail;  // our own field was overwritten: resync
  if (head == tail) return false;
  // The entry was written before the doorbell; read it after the doorbell,
  // word by word through the environment, so that no cached copy of the
  // slot's last use is taken for it.
  env.fence();
  const auto* words = reinterpret_cast<const std::uint64_t*>(&q.sq[head]);
  std::uint64_t copy[sizeof(NvmeSubmission) / sizeof(std::uint64_t)];
  for (std::size_t i = 0; i < sizeof(copy) / sizeof(copy[0]); ++i) copy[i] = env.load(&words[i]);
  memcpy(out, copy, sizeof(NvmeSubmission));
  q.qp->sq_engine[0] = queue_next(head, q.depth);
  return true;
}

// Whether a completion can be posted now: the slot after the tail is not
// the driver's head. Only the engine adds entries, so room found stays until
// the engine uses it. A head doorbell outside the queue leaves no safe room.
template <class Env>
VORNA_HD inline bool dg_completion_room(const Env& env, const QueueView& q) {
  std::uint32_t tail = q.qp->cq_engine[0];
  if (!queue_index_valid(tail, q.depth)) tail = 0;
  const std::uint32_t* head_bell = doorbell_ptr(env, q.qp->cq_doorbell_device);
  if (head_bell == nullptr) return false;
  const std::uint32_t head = env.load(head_bell);
  return queue_index_valid(head, q.depth) && queue_next(tail, q.depth) != head;
}

// Posts a completion where dg_completion_room found room.
template <class Env>
VORNA_HD inline void dg_post_completion(const Env& env, QueueView& q, std::uint16_t command_id,
                                        std::uint16_t status_field) {
  std::uint32_t tail = q.qp->cq_engine[0];
  if (!queue_index_valid(tail, q.depth)) tail = 0;
  const std::uint16_t phase = static_cast<std::uint16_t>(1u ^ (q.qp->cq_engine[1] & 1u));
  NvmeCompletion* e = &q.cq[tail];
  env.store(&e->result, std::uint32_t{0});
  env.store(&e->reserved, std::uint32_t{0});
  env.store(&e->sq_head, static_cast<std::uint16_t>(q.qp->sq_engine[0]));
  env.store(&e->sq_id, q.id);
  env.store(&e->command_id, command_id);
  // The phase tag goes last: an entry showing the new phase is whole.
  env.fence();
  env.store(&e->status, static_cast<std::uint16_t>((status_field << 1) | phase));
  const std::uint32_t next = queue_next(tail, q.depth);
  if (next == 0) q.qp->cq_engine[1] += 1;
  q.qp->cq_engine[0] = next;
}

// ---- Host side (member queues).

// Posts `cmd` with the slot index as its command id; false when full.
template <class Env>
VORNA_HD inline bool member_post(const Env& env, QueueView& q, NvmeSubmission cmd,
                                 std::uint16_t* command_id) {
  (void)env;
  std::uint32_t tail = q.qp->sq_engine[0];
  std::uint32_t head = q.qp->sq_engine[1];
  if (!queue_index_valid(tail, q.depth)) tail = 0;
  if (!queue_index_valid(head, q.depth)) head = tail;
  if (sq_free_slots(head, tail, q.depth) == 0) return false;
  cmd.command_id = static_cast<std::uint16_t>(tail);
  q.sq[tail] = cmd;
  q.qp->sq_engine[0] = queue_next(tail, q.depth);
  *command_id = cmd.command_id;
  return true;
}

// Tells the controller about everything posted (the environment fences first).
template <class Env>
VORNA_HD inline void member_ring(const Env& env, QueueView& q) {
  env.ring_doorbell(q.qp->sq_doorbell_device, sq_tail_doorbell_value(q.qp->sq_engine[0]));
}

// Reaps every completion waiting; `on_done(command_id, status_field)` for
// each. Returns how many.
template <class Env, class OnDone>
VORNA_HD inline std::uint32_t member_reap(const Env& env, QueueView& q, OnDone on_done) {
  CqCursor c{q.qp->cq_engine[0], static_cast<std::uint16_t>(1u ^ (q.qp->cq_engine[1] & 1u))};
  if (!queue_index_valid(c.head, q.depth)) c = cq_start();
  std::uint32_t reaped = 0;
  for (;;) {
    const NvmeCompletion* e = &q.cq[c.head];
    const std::uint16_t status = env.load(&e->status);
    if (!cq_entry_ready(status, c)) break;
    const std::uint16_t head = env.load(&e->sq_head);
    const std::uint16_t id = env.load(&e->command_id);
    if (queue_index_valid(head, q.depth)) q.qp->sq_engine[1] = head;
    on_done(id, nvme_status_code(status));
    const CqCursor next = cq_advance(c, q.depth);
    if (next.head == 0) q.qp->cq_engine[1] += 1;
    c = next;
    ++reaped;
  }
  q.qp->cq_engine[0] = c.head;
  if (reaped != 0) env.ring_head_doorbell(q.qp->cq_doorbell_device, cq_head_doorbell_value(c));
  return reaped;
}

}  // namespace vorna::engine
