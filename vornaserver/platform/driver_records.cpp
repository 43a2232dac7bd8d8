/*
 * Gives every driver record its encode and decode, built on the layout helpers. encode writes each
 * named field at its Field offset into a zero-filled buffer, so reserved ranges go out as zero.
 * decode reads the same named fields back. Fixed-size records use a std::array of kSize bytes and
 * decode from a span of exactly that extent, so a buffer of the wrong size cannot be passed.
 * SecuritySendRecord and PreallocMemTable use vectors instead, the former sized by its payload.
 * SecuritySendRecord::decode alone checks its input and can refuse it; the other decoders ignore
 * reserved bytes.
 */
#include "vornaserver/platform/driver_records.h"

#include "vornaserver/platform/os/wide_bytes.h"

namespace vorna::driver {

using namespace layout;


std::array<Byte, U32Record::kSize> U32Record::encode() const {
  std::array<Byte, kSize> b{};
  put<Value>(b, value);
  return b;
}
// The 4-byte fixed extent means only a buffer of exactly kSize bytes converts to this parameter.
U32Record U32Record::decode(std::span<const Byte, kSize> b) {
  return {get<Value, std::uint32_t>(b)};
}

std::array<Byte, MemberResetRecord::kSize> MemberResetRecord::encode() const {
  std::array<Byte, kSize> b{};
  // The order of the put calls does not matter: each writes at its Field's fixed offset, here
  // dg_id at 0 and instance at 4.
  put<DgId>(b, dg_id);
  put<Instance>(b, instance);
  return b;
}
MemberResetRecord MemberResetRecord::decode(std::span<const Byte, kSize> b) {
  return {get<DgId, std::uint32_t>(b), get<Instance, std::uint32_t>(b)};
}

std::array<Byte, MapRecord::kSize> MapRecord::encode() const {
  std::array<Byte, kSize> b{};
  // A map request leaves bytes 8..15 as 0. An unmap fills them with the pointer the map returned.
  put<PhysicalAddress>(b, physical_address);
  put<MappedAddress>(b, mapped_address);
  put<Length>(b, length);
  return b;
}
MapRecord MapRecord::decode(std::span<const Byte, kSize> b) {
  return {get<PhysicalAddress, std::uint64_t>(b), get<MappedAddress, std::uint64_t>(b),
          get<Length, std::uint64_t>(b)};
}

std::array<Byte, ControllerRecord::kSize> ControllerRecord::encode() const {
  // Unused8, Unused44 (32 bytes), Unused359 and Unused376 get no put, so they stay zero from the
  // array's initialiser.
  std::array<Byte, kSize> b{};
  put<RegisterBase>(b, register_base);
  put<CapacitySectors>(b, capacity_sectors);
  put<Instance>(b, instance);
  put<IoQueues>(b, io_queues);
  put<DoorbellStride>(b, doorbell_stride);
  put<ForcesDoorbellForwarding>(b, forces_doorbell_forwarding);
  put<QueueLength>(b, queue_length);
  put<MaxTransferPages>(b, max_transfer_pages);
  put<LbaShift>(b, lba_shift);
  put<Mpsmin>(b, mpsmin);
  // The three strings go into fixed fields of 223, 40 and 20 bytes at offsets 76, 299 and 339.
  put_text<Nqn>(b, nqn);
  put_text<Model>(b, model);
  put_text<Serial>(b, serial);
  put<TimeoutMs>(b, timeout_ms);
  put<ControllerValue>(b, controller_value);
  return b;
}
ControllerRecord ControllerRecord::decode(std::span<const Byte, kSize> b) {
  // Starts from a default record and fills each named field; no code reads the reserved ranges.
  ControllerRecord r;
  r.register_base = get<RegisterBase, std::uint64_t>(b);
  r.capacity_sectors = get<CapacitySectors, std::uint64_t>(b);
  r.instance = get<Instance, std::uint32_t>(b);
  r.io_queues = get<IoQueues, std::uint32_t>(b);
  r.doorbell_stride = get<DoorbellStride, std::uint16_t>(b);
  r.forces_doorbell_forwarding = get<ForcesDoorbellForwarding, std::uint16_t>(b);
  r.queue_length = get<QueueLength, std::uint16_t>(b);
  r.max_transfer_pages = get<MaxTransferPages, std::uint16_t>(b);
  r.lba_shift = get<LbaShift, std::uint16_t>(b);
  r.mpsmin = get<Mpsmin, std::uint16_t>(b);
  r.nqn = get_text<Nqn>(b);
  r.model = get_text<Model>(b);
  r.serial = get_text<Serial>(b);
  r.timeout_ms = get<TimeoutMs, std::uint32_t>(b);
  r.controller_value = get<ControllerValue, std::uint32_t>(b);
  return r;
}

std::array<Byte, BlockDeviceRecord::kSize> BlockDeviceRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<Instance>(b, instance);
  put<Kind>(b, kind);
  // The path's field spans bytes 8..263. ioctl_blk_create clears its first byte before encoding.
  put_text<Path>(b, path);
  // The wide PDO name is written as UTF-16 units in little-endian bytes into the 512-byte field at
  // offset 264, room for 256 units.
  os::wide_to_le_bytes(pdo_name, std::span(b).subspan(PdoName::offset, PdoName::size));
  return b;
}
BlockDeviceRecord BlockDeviceRecord::decode(std::span<const Byte, kSize> b) {
  BlockDeviceRecord r;
  r.instance = get<Instance, std::uint32_t>(b);
  r.kind = get<Kind, std::uint32_t>(b);
  r.path = get_text<Path>(b);
  // Reads the same 512 bytes back into a wide string.
  r.pdo_name = os::wide_from_le_bytes(b.subspan(PdoName::offset, PdoName::size));
  return r;
}

std::array<Byte, DriveGroupRecord::kSize> DriveGroupRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<DgId>(b, dg_id);
  put<SizeBlocks>(b, size_blocks);
  // parity_drives and member_count are single bytes at 16 and 17. Bytes 18..19, between them and
  // State, stay zero.
  put<ParityDrives>(b, parity_drives);
  put<MemberCount>(b, member_count);
  put<State>(b, state);
  put<RaidMode>(b, raid_mode);
  // All 32 member words are written, 4 bytes each from offset 28, whatever member_count says.
  // Unused slots go out as whatever the array holds, which is zero by default.
  put_array<Members>(b, members);
  return b;
}
DriveGroupRecord DriveGroupRecord::decode(std::span<const Byte, kSize> b) {
  DriveGroupRecord r;
  r.dg_id = get<DgId, std::uint32_t>(b);
  r.size_blocks = get<SizeBlocks, std::uint64_t>(b);
  r.parity_drives = get<ParityDrives, std::uint8_t>(b);
  r.member_count = get<MemberCount, std::uint8_t>(b);
  r.state = get<State, std::uint32_t>(b);
  r.raid_mode = get<RaidMode, std::uint32_t>(b);
  // Reads all 32 member words back regardless of member_count.
  r.members = get_array<Members, std::uint32_t, kMaxMembers>(b);
  return r;
}

std::array<Byte, DriveGroupResumeRecord::kSize> DriveGroupResumeRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<DgId>(b, dg_id);
  put<State>(b, state);
  put<ReadOnly>(b, read_only);
  // The member words start at offset 12 here, not at 28 as in DriveGroupRecord.
  put_array<Members>(b, members);
  return b;
}
DriveGroupResumeRecord DriveGroupResumeRecord::decode(std::span<const Byte, kSize> b) {
  DriveGroupResumeRecord r;
  r.dg_id = get<DgId, std::uint32_t>(b);
  r.state = get<State, std::uint32_t>(b);
  r.read_only = get<ReadOnly, std::uint32_t>(b);
  r.members = get_array<Members, std::uint32_t, kMaxMembers>(b);
  return r;
}

std::array<Byte, VirtualDriveRecord::kSize> VirtualDriveRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<FirstBlock>(b, first_block);
  put<Blocks>(b, blocks);
  put<DgId>(b, dg_id);
  put<VdId>(b, vd_id);
  put<Ready>(b, ready);
  put<Stripe>(b, stripe);
  put<ParityLayout>(b, parity_layout);
  put_text<Nqn>(b, nqn);
  put_text<Model>(b, model);
  put_text<Serial>(b, serial);
  put_text<Firmware>(b, firmware);
  // nguid and eui64 are written as raw byte arrays, 16 bytes at offset 359 and 8 bytes at 375.
  put_bytes<Nguid>(b, nguid);
  put_bytes<Eui64>(b, eui64);
  // The three one-byte flags sit at 383, 384 and 386. Byte 385 between them, and bytes 387..391,
  // stay zero.
  put<StripeShift>(b, stripe_shift);
  put<Redundant>(b, redundant);
  put<NoDoorbellForwarding>(b, no_doorbell_forwarding);
  return b;
}
VirtualDriveRecord VirtualDriveRecord::decode(std::span<const Byte, kSize> b) {
  VirtualDriveRecord r;
  r.first_block = get<FirstBlock, std::uint64_t>(b);
  r.blocks = get<Blocks, std::uint64_t>(b);
  r.dg_id = get<DgId, std::uint32_t>(b);
  r.vd_id = get<VdId, std::uint32_t>(b);
  r.ready = get<Ready, std::uint32_t>(b);
  r.stripe = get<Stripe, std::uint32_t>(b);
  r.parity_layout = get<ParityLayout, std::uint32_t>(b);
  r.nqn = get_text<Nqn>(b);
  r.model = get_text<Model>(b);
  r.serial = get_text<Serial>(b);
  r.firmware = get_text<Firmware>(b);
  r.nguid = get_bytes<Nguid>(b);
  r.eui64 = get_bytes<Eui64>(b);
  r.stripe_shift = get<StripeShift, std::uint8_t>(b);
  r.redundant = get<Redundant, std::uint8_t>(b);
  r.no_doorbell_forwarding = get<NoDoorbellForwarding, std::uint8_t>(b);
  return r;
}

std::array<Byte, VdResumeRecord::kSize> VdResumeRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<Key>(b, key);
  put<Ready>(b, ready);
  return b;
}
VdResumeRecord VdResumeRecord::decode(std::span<const Byte, kSize> b) {
  return {get<Key, std::uint32_t>(b), get<Ready, std::uint32_t>(b)};
}

std::array<Byte, DoorbellForwardRecord::kSize> DoorbellForwardRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<Instance>(b, instance);
  put<IoQueues>(b, io_queues);
  put<DgId>(b, dg_id);
  return b;
}
DoorbellForwardRecord DoorbellForwardRecord::decode(std::span<const Byte, kSize> b) {
  return {get<Instance, std::uint32_t>(b), get<IoQueues, std::uint32_t>(b),
          get<DgId, std::uint32_t>(b)};
}

std::array<Byte, VersionRecord::kSize> VersionRecord::encode() const {
  std::array<Byte, kSize> b{};
  put_text<Text>(b, text);
  return b;
}
VersionRecord VersionRecord::decode(std::span<const Byte, kSize> b) { return {get_text<Text>(b)}; }

std::array<Byte, NqnRecord::kSize> NqnRecord::encode() const {
  std::array<Byte, kSize> b{};
  put_text<Nqn>(b, nqn);
  return b;
}
NqnRecord NqnRecord::decode(std::span<const Byte, kSize> b) { return {get_text<Nqn>(b)}; }

std::array<Byte, DgIdRecord::kSize> DgIdRecord::encode() const {
  std::array<Byte, kSize> b{};
  // The NQN is cut to kMaxNqn before being written into the 224-byte field. For example, a
  // 300-byte NQN is sent as its first 223 bytes.
  put_text<Nqn>(b, std::string_view(nqn).substr(0, kMaxNqn));
  put<DgId>(b, dg_id);
  return b;
}
DgIdRecord DgIdRecord::decode(std::span<const Byte, kSize> b) {
  // Reads the text from the whole 224-byte field.
  return {get_text<Nqn>(b), get<DgId, std::uint32_t>(b)};
}

std::array<Byte, InternalIoHeader::kSize> InternalIoHeader::encode() const {
  std::array<Byte, kSize> b{};
  put<DriveId>(b, drive_id);
  put<Instance>(b, instance);
  put<Direction>(b, direction);
  // buffer_address is carried as a plain 64-bit value. ioctl_pci_internal_io is what uses it as
  // the data pointer.
  put<BufferAddress>(b, buffer_address);
  put<Offset>(b, offset);
  put<Length>(b, length);
  return b;
}
InternalIoHeader InternalIoHeader::decode(std::span<const Byte, kSize> b) {
  InternalIoHeader h;
  h.drive_id = get<DriveId, std::uint32_t>(b);
  h.instance = get<Instance, std::uint32_t>(b);
  h.direction = get<Direction, std::uint32_t>(b);
  h.buffer_address = get<BufferAddress, std::uint64_t>(b);
  h.offset = get<Offset, std::uint64_t>(b);
  h.length = get<Length, std::uint64_t>(b);
  return h;
}

std::vector<Byte> SecuritySendRecord::encode() const {
  // The vector is sized header, payload and trailer and zero-filled. A 100-byte payload gives a
  // 116-byte record.
  std::vector<Byte> b(kHeaderSize + payload.size() + kTrailerSize, 0);
  put<DriveId>(b, drive_id);
  put<Protocol>(b, protocol);
  put<ComId>(b, com_id);
  // The length field holds the payload size cast to 32 bits.
  put<PayloadLength>(b, static_cast<std::uint32_t>(payload.size()));
  // The payload lands right after the 12-byte header. The four trailing bytes keep their zero from
  // the vector's fill.
  std::copy(payload.begin(), payload.end(), b.begin() + kHeaderSize);
  return b;
}
bool SecuritySendRecord::decode(std::span<const Byte> b, SecuritySendRecord* out) {
  // At least 16 bytes are needed for header and trailer, and reserved byte 5 must be zero.
  if (b.size() < kHeaderSize + kTrailerSize || !is_zero<Zero5>(b)) return false;
  const auto n = get<PayloadLength, std::uint32_t>(b);
  // The total size must match the length field exactly. With n = 100 only a 116-byte input passes,
  // so extra or missing bytes are refused.
  if (b.size() != kHeaderSize + std::size_t{n} + kTrailerSize) return false;
  const auto trailer = b.subspan(kHeaderSize + n);
  // All four trailer bytes must be zero.
  if (std::any_of(trailer.begin(), trailer.end(), [](Byte x) { return x != 0; })) return false;
  // `out` is written only after every check passed, so a refused record leaves it as it was.
  out->drive_id = get<DriveId, std::uint32_t>(b);
  out->protocol = get<Protocol, std::uint8_t>(b);
  out->com_id = get<ComId, std::uint16_t>(b);
  out->payload.assign(b.begin() + kHeaderSize, b.begin() + kHeaderSize + n);
  return true;
}

std::array<Byte, SecurityReceiveRecord::kSize> SecurityReceiveRecord::encode() const {
  // Byte 5 and bytes 8..15 stay zero. decode does not check them, unlike the send record.
  std::array<Byte, kSize> b{};
  put<DriveId>(b, drive_id);
  put<Protocol>(b, protocol);
  put<ComId>(b, com_id);
  return b;
}
SecurityReceiveRecord SecurityReceiveRecord::decode(std::span<const Byte, kSize> b) {
  return {get<DriveId, std::uint32_t>(b), get<Protocol, std::uint8_t>(b),
          get<ComId, std::uint16_t>(b)};
}

std::array<Byte, TestInfoRecord::kSize> TestInfoRecord::encode() const {
  std::array<Byte, kSize> b{};
  put<TotalGpu>(b, total_gpu_requests);
  put<InflightGpu>(b, inflight_gpu_requests);
  put<TotalCpu>(b, total_cpu_requests);
  put<InflightCpu>(b, inflight_cpu_requests);
  return b;
}
TestInfoRecord TestInfoRecord::decode(std::span<const Byte, kSize> b) {
  return {get<TotalGpu, std::uint32_t>(b), get<InflightGpu, std::uint32_t>(b),
          get<TotalCpu, std::uint32_t>(b), get<InflightCpu, std::uint32_t>(b)};
}

std::array<Byte, PciConfigRecord::kSize> PciConfigRecord::encode() const {
  std::array<Byte, kSize> b{};
  // Width is written into an 8-byte field although it holds 1, 2 or 4.
  put<Address>(b, address);
  put<Offset>(b, offset);
  put<Value>(b, value);
  put<Width>(b, width);
  return b;
}
PciConfigRecord PciConfigRecord::decode(std::span<const Byte, kSize> b) {
  return {get<Address, std::uint64_t>(b), get<Offset, std::uint32_t>(b),
          get<Value, std::uint32_t>(b), get<Width, std::uint64_t>(b)};
}

std::vector<Byte> PreallocMemTable::encode() const {
  std::vector<Byte> b(kSize, 0);
  // Writes the smaller of kEntries and addresses.size() entries, 8 bytes each at offset 8*i. A
  // 3-address table fills bytes 0..23 and leaves the rest zero; entries past 5480 are dropped.
  for (std::size_t i = 0; i < kEntries && i < addresses.size(); ++i) {
    store_le(b.data() + 8 * i, addresses[i], 8);
  }
  return b;
}
PreallocMemTable PreallocMemTable::decode(std::span<const Byte, kSize> b) {
  PreallocMemTable t;
  // All 5480 slots are read. The default-constructed table already has 5480 entries, so the
  // indexing stays in range.
  for (std::size_t i = 0; i < kEntries; ++i) t.addresses[i] = load_le(b.data() + 8 * i, 8);
  return t;
}

}  // namespace vorna::driver
