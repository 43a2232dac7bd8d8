/*
 * Makes a simulated disk answer the host's storage requests and raw transfers. `DiskHandle` is the
 * object a disk open returns: it keeps its own file position under a mutex, sends reads and writes
 * to `SimDisk::transfer` and control codes to `SimDisk::request`. `request` dispatches each code
 * to property queries, length, trim, device number or attributes, or hands it to the NVMe
 * controller's protocol handler. `transfer` checks presence, alignment, bounds, read-only state
 * and injected faults, then moves the bytes through the configured data path or the sparse
 * backing. Attributes sit in one atomic word that is changed by compare-and-swap.
 */
#include "vornaserver/sim/storage/sim_disk.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/os/volume_layouts.h"
#include "vornaserver/sim/storage/sim_nvme.h"
#include "vornaserver/sim/storage/sim_storage_handle.h"

namespace vorna::sim {

namespace storage = os::storage;

namespace {

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
std::uint32_t align4(std::size_t n) { return static_cast<std::uint32_t>((n + 3) & ~std::size_t{3}); }

// Copies as much of `answer` as fits; a buffer too small for the descriptor
// header fails as the host's storage stack does.
IoResult copy_answer(const std::vector<std::uint8_t>& answer, void* out, DWord out_size) {
  if (out == nullptr || out_size < 8) return IoResult::fail(os::err::kInsufficientBuffer);
  // The copy is cut to the buffer: a 40-byte answer into a 16-byte buffer copies and reports 16
  // bytes.
  const auto n = static_cast<DWord>(std::min<std::size_t>(answer.size(), out_size));
  std::memcpy(out, answer.data(), n);
  return IoResult::ok(n);
}

class DiskHandle final : public StorageHandle {
 public:
  // The handle shares the disk's fault settings through its base class.
  DiskHandle(std::shared_ptr<SimDisk> disk, DWord access)
      : StorageHandle(disk->faults()), disk_(std::move(disk)), access_(access) {}

  IoResult read(void* buffer, DWord length, std::optional<std::uint64_t> offset) override {
    return move(false, buffer, length, offset);
  }
  IoResult write(const void* buffer, DWord length, std::optional<std::uint64_t> offset) override {
    // One helper serves both directions, so the write's buffer is passed without const.
    return move(true, const_cast<void*>(buffer), length, offset);
  }
  // Returns an error code rather than an `IoResult`, and does not bound the position by the disk
  // size; a transfer at a position past the end later fails with sector-not-found. For example,
  // from position 1024, a `kCurrent` seek of -2048 gives -1024, fails as a negative seek and
  // leaves the position unchanged.
  DWord seek(std::int64_t distance, DWord method, std::int64_t* new_position) override {
    if (!present()) return os::err::kDeviceNotConnected;
    std::lock_guard lock(mutex_);
    std::int64_t base = 0;
    if (method == os::seek::kCurrent) base = static_cast<std::int64_t>(position_);
    else if (method == os::seek::kEnd) base = static_cast<std::int64_t>(disk_->size());
    else if (method != os::seek::kBegin) return os::err::kInvalidParameter;
    const std::int64_t at = base + distance;
    if (at < 0) return os::err::kNegativeSeek;
    position_ = static_cast<std::uint64_t>(at);
    if (new_position != nullptr) *new_position = at;
    return os::err::kSuccess;
  }
  // Nothing is buffered, so a flush only reports whether the disk is still there.
  DWord flush() override {
    return present() ? os::err::kSuccess : os::err::kDeviceNotConnected;
  }
  DWord numa_node(std::uint16_t* node) override {
    if (!present()) return os::err::kDeviceNotConnected;
    *node = disk_->config().numa_node;
    return os::err::kSuccess;
  }

 protected:
  bool present() const override { return disk_->present(); }
  IoResult answer(DWord code, const void* in, DWord in_size, void* out, DWord out_size) override {
    // Changing the disk's attributes takes a handle opened for writing.
    if (code == storage::ioctl::kSetDiskAttributes && (access_ & os::access::kGenericWrite) == 0) {
      return IoResult::fail(os::err::kAccessDenied);
    }
    return disk_->request(code, in, in_size, out, out_size);
  }

 private:
  // An explicit offset leaves the position alone. Without one, the transfer starts at the position
  // and advances it by the bytes moved, only on success. The mutex is held through the transfer,
  // so two callers never start from the same position.
  IoResult move(bool write, void* buffer, DWord length, std::optional<std::uint64_t> offset) {
    if (!present()) return IoResult::fail(os::err::kDeviceNotConnected);
    std::lock_guard lock(mutex_);
    const std::uint64_t at = offset ? *offset : position_;
    const IoResult r = disk_->transfer(write, at, buffer, length);
    if (!offset && r.error == os::err::kSuccess) position_ = at + r.transferred;
    return r;
  }

  std::shared_ptr<SimDisk> disk_;
  DWord access_;
  std::mutex mutex_;
  std::uint64_t position_ = 0;
};

}  // namespace

SimDisk::SimDisk(DiskConfig config, std::shared_ptr<SparseBacking> backing,
                 std::shared_ptr<StorageFaults> faults,
                 std::shared_ptr<SimNvmeController> controller, std::uint32_t nsid)
    : config_(std::move(config)),
      backing_(std::move(backing)),
      faults_(std::move(faults)),
      controller_(std::move(controller)),
      nsid_(nsid) {}

// A disk counts as present only while both its own flag and its controller, if it has one, are
// present.
bool SimDisk::present() const { return present_ && (!controller_ || controller_->present()); }

bool SimDisk::visible() const {
  // A disk with no controller is visible whenever it is present; an NVMe namespace also needs its
  // controller on the inbox driver.
  return present() && (!controller_ || controller_->on_inbox_driver());
}

std::shared_ptr<SimObject> SimDisk::open(DWord access) {
  // Each open makes a separate handle with its own position; `shared_from_this` requires the disk
  // to be owned by a `shared_ptr`.
  return std::make_shared<DiskHandle>(shared_from_this(), access);
}

bool SimDisk::offline() const { return (attributes_ & storage::kDiskAttributeOffline) != 0; }
bool SimDisk::read_only() const { return (attributes_ & storage::kDiskAttributeReadOnly) != 0; }

IoResult SimDisk::device_number(void* out, DWord out_size) const {
  if (out == nullptr || out_size < sizeof(storage::DeviceNumber)) {
    return IoResult::fail(os::err::kInsufficientBuffer);
  }
  // A `disk_number` of -1 converts to 0xFFFFFFFF here.
  const storage::DeviceNumber number{storage::kFileDeviceDisk,
                                     static_cast<std::uint32_t>(config_.disk_number), 0};
  std::memcpy(out, &number, sizeof number);
  return IoResult::ok(sizeof number);
}

IoResult SimDisk::set_attributes(const void* in, DWord in_size) {
  constexpr std::uint64_t kKnown = storage::kDiskAttributeOffline | storage::kDiskAttributeReadOnly;
  if (in == nullptr || in_size < sizeof(storage::SetDiskAttributes)) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  const auto request = storage::record_at<storage::SetDiskAttributes>(in);
  // Rejects a wrong version, a mask with bits beyond offline and read-only, and attributes outside
  // the mask: a mask of offline with attributes of read-only fails.
  if (request.version != storage::kSetDiskAttributesVersion ||
      (request.attributes_mask & ~kKnown) != 0 || (request.attributes & ~request.attributes_mask) != 0) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  // One atomic change: two handles setting different attributes at once keep both.
  std::uint64_t current = attributes_.load();
  // For example, current offline|readonly with mask readonly and attributes 0 stores offline; a
  // failed exchange reloads `current` and retries.
  while (!attributes_.compare_exchange_weak(
      current, (current & ~request.attributes_mask) | request.attributes)) {
  }
  if (log_) {
    // One log line for each bit in the mask, saying whether it was set or cleared.
    for (const auto& [bit, name] : {std::pair{storage::kDiskAttributeOffline, "offline"},
                                    std::pair{storage::kDiskAttributeReadOnly, "readonly"}}) {
      if ((request.attributes_mask & bit) == 0) continue;
      log_->add(std::string((request.attributes & bit) ? "set " : "clear ") + name + " " + config_.id);
    }
  }
  return IoResult::ok(0);
}

std::vector<std::uint8_t> SimDisk::device_descriptor() const {
  // The fixed part, then the four texts, each terminated.
  std::vector<std::uint8_t> out(sizeof(storage::DeviceDescriptor), 0);
  // Returns the offset of the text's first byte and appends its terminator, so an empty text
  // points at a single zero byte.
  auto add_text = [&](const std::string& text) {
    const auto at = static_cast<std::uint32_t>(out.size());
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
    return at;
  };
  storage::DeviceDescriptor d{};
  d.version = storage::kDeviceDescriptorVersion;
  d.device_type = 0;  // direct-access device
  d.command_queueing = 1;
  d.vendor_id_offset = add_text(config_.vendor);
  d.product_id_offset = add_text(config_.product);
  d.product_revision_offset = add_text(config_.revision);
  d.serial_number_offset = add_text(config_.serial);
  d.bus_type = config_.bus_type;
  // The size counts the fixed part and all four texts; the header is copied over the zeroed prefix
  // only once every offset is known.
  d.size = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data(), &d, sizeof(d));
  return out;
}

std::vector<std::uint8_t> SimDisk::device_id_descriptor() const {
  // Starts with zeroed space for the header up to the identifiers. Each identifier is then
  // appended as its header plus its bytes, padded to 4: with a header of H bytes and 5 identifier
  // bytes, the entry takes `align4(H + 5)` bytes.
  std::vector<std::uint8_t> out(offsetof(storage::DeviceIdDescriptor, identifiers));
  for (const auto& id : config_.identifiers) {
    storage::Identifier header{};
    header.code_set = id.code_set;
    header.type = id.type;
    header.identifier_size = static_cast<std::uint16_t>(id.bytes.size());
    header.next_offset = static_cast<std::uint16_t>(align4(sizeof(header) + id.bytes.size()));
    header.association = id.association;
    const std::size_t at = out.size();
    out.resize(at + header.next_offset, 0);
    std::memcpy(out.data() + at, &header, sizeof(header));
    std::copy(id.bytes.begin(), id.bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at + sizeof(header)));
  }
  storage::DeviceIdDescriptor d{};
  d.version = storage::kDeviceIdDescriptorVersion;
  d.size = static_cast<std::uint32_t>(out.size());
  d.number_of_identifiers = static_cast<std::uint32_t>(config_.identifiers.size());
  // Only the header part is copied, so the identifiers already written after it stay.
  std::memcpy(out.data(), &d, offsetof(storage::DeviceIdDescriptor, identifiers));
  return out;
}

IoResult SimDisk::query_property(const void* in, DWord in_size, void* out, DWord out_size) {
  // STORAGE_PROPERTY_QUERY is 12 bytes with its one parameter byte.
  if (in == nullptr || in_size < 12) return IoResult::fail(os::err::kInvalidParameter);
  const auto query = storage::record_at<storage::PropertyQuery>(in);
  switch (query.property_id) {
    case storage::property::kAdapterProtocolSpecific:
    case storage::property::kDeviceProtocolSpecific:
      // Protocol-specific properties exist only for a disk with an NVMe controller.
      if (!controller_) return IoResult::fail(os::err::kNotSupported);
      return controller_->protocol_request(storage::ioctl::kQueryProperty, in, in_size, out,
                                           out_size);
    case storage::property::kDevice:
    case storage::property::kDeviceId:
    case storage::property::kSeekPenalty:
      break;
    default:
      return IoResult::fail(os::err::kNotSupported);
  }
  // An existence query succeeds with no data, but only for the three properties kept by the
  // switch; any other property already failed as not supported.
  if (query.query_type == 1) return IoResult::ok(0);  // PropertyExistsQuery
  if (query.query_type != storage::kStandardQuery) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  if (query.property_id == storage::property::kSeekPenalty) {
    storage::SeekPenaltyDescriptor d{};
    d.version = storage::kSeekPenaltyDescriptorVersion;
    d.size = sizeof d;
    // Answers from `rotational_`, which starts from the configuration and can be changed while
    // running.
    d.incurs_seek_penalty = rotational_ ? 1 : 0;
    std::vector<std::uint8_t> bytes(sizeof d);
    std::memcpy(bytes.data(), &d, sizeof d);
    return copy_answer(bytes, out, out_size);
  }
  return copy_answer(query.property_id == storage::property::kDevice ? device_descriptor()
                                                                      : device_id_descriptor(),
                     out, out_size);
}

IoResult SimDisk::manage_data_set(const void* in, DWord in_size) {
  if (in == nullptr || in_size < sizeof(storage::ManageDataSetAttributes)) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  const auto m = storage::record_at<storage::ManageDataSetAttributes>(in);
  if (m.size != sizeof(storage::ManageDataSetAttributes)) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  if (m.action != storage::kDsmActionTrim) return IoResult::fail(os::err::kNotSupported);
  if (!config_.supports_trim) return IoResult::fail(os::err::kNotSupported);
  // A whole-disk trim zeroes all of the configured size and must name no ranges.
  if ((m.flags & storage::kDsmFlagEntireDataSetRange) != 0) {
    if (m.data_set_ranges_offset != 0 || m.data_set_ranges_length != 0) {
      return IoResult::fail(os::err::kInvalidParameter);
    }
    const DWord e = backing_->zero(0, config_.size);
    return e == os::err::kSuccess ? IoResult::ok(0) : IoResult::fail(e);
  }
  // Computed in 64 bits so that offset plus length cannot wrap.
  const std::uint64_t ranges_end =
      std::uint64_t{m.data_set_ranges_offset} + m.data_set_ranges_length;
  // The ranges must be a non-empty whole number of records, start after the fixed header at an
  // aligned offset, and end inside the input.
  if (m.data_set_ranges_length == 0 || m.data_set_ranges_length % sizeof(storage::DataSetRange) ||
      m.data_set_ranges_offset < sizeof(storage::ManageDataSetAttributes) ||
      m.data_set_ranges_offset % alignof(storage::DataSetRange) || ranges_end > in_size) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  std::vector<storage::DataSetRange> ranges;
  for (std::uint32_t at = m.data_set_ranges_offset; at < ranges_end;
       at += sizeof(storage::DataSetRange)) {
    const auto r = storage::record_at<storage::DataSetRange>(in, at);
    const auto start = static_cast<std::uint64_t>(r.starting_offset);
    // Every range is checked before any is zeroed, so one bad range leaves the disk untouched.
    // With 512-byte sectors and a size of 4096, start 3584 and length 512 pass, but length 1024
    // fails because it exceeds 512.
    if (r.starting_offset < 0 || start % config_.sector_size ||
        r.length_in_bytes % config_.sector_size || start > config_.size ||
        r.length_in_bytes > config_.size - start) {
      return IoResult::fail(os::err::kInvalidParameter);
    }
    ranges.push_back(r);
  }
  // Zeroing stops at the first failure, and ranges already zeroed stay zeroed.
  for (const auto& r : ranges) {
    const DWord e = backing_->zero(static_cast<std::uint64_t>(r.starting_offset), r.length_in_bytes);
    if (e != os::err::kSuccess) return IoResult::fail(e);
  }
  return IoResult::ok(0);
}

IoResult SimDisk::request(DWord code, const void* in, DWord in_size, void* out, DWord out_size) {
  switch (code) {
    case storage::ioctl::kQueryProperty:
      return query_property(in, in_size, out, out_size);
    case storage::ioctl::kSetProperty:
      // Setting a property is only possible through the controller.
      if (!controller_) return IoResult::fail(os::err::kNotSupported);
      return controller_->protocol_request(code, in, in_size, out, out_size);
    case storage::ioctl::kDiskGetLengthInfo: {
      if (out == nullptr || out_size < sizeof(storage::LengthInformation)) {
        return IoResult::fail(os::err::kInsufficientBuffer);
      }
      const storage::LengthInformation info{static_cast<std::int64_t>(config_.size)};
      std::memcpy(out, &info, sizeof(info));
      return IoResult::ok(sizeof(info));
    }
    case storage::ioctl::kManageDataSetAttributes:
      return manage_data_set(in, in_size);
    case storage::ioctl::kGetDeviceNumber:
      return device_number(out, out_size);
    case storage::ioctl::kSetDiskAttributes:
      return set_attributes(in, in_size);
    case storage::ioctl::kGetDiskAttributes: {
      if (out == nullptr || out_size < sizeof(storage::GetDiskAttributes)) {
        return IoResult::fail(os::err::kInsufficientBuffer);
      }
      // Reports the version, a zero field and the current attribute bits.
      const storage::GetDiskAttributes answer{storage::kGetDiskAttributesVersion, 0,
                                              attributes_.load()};
      std::memcpy(out, &answer, sizeof answer);
      return IoResult::ok(sizeof answer);
    }
    default:
      return IoResult::fail(os::err::kInvalidFunction);
  }
}

IoResult SimDisk::transfer(bool write, std::uint64_t offset, void* buffer, DWord length) {
  if (!present()) return IoResult::fail(os::err::kDeviceNotConnected);
  // A zero-length transfer succeeds before any check, even when it is unaligned or past the end.
  if (length == 0) return IoResult::ok(0);
  if (offset % config_.sector_size || length % config_.sector_size) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  // Only the start must lie inside the disk; the length is then cut: with size 8192, offset 7680
  // and length 1024 give 512 bytes.
  if (offset >= config_.size) return IoResult::fail(os::err::kSectorNotFound);
  const auto n = static_cast<DWord>(std::min<std::uint64_t>(length, config_.size - offset));
  // Read-only is checked after the range checks, so a write outside the disk reports the range
  // error, not write protection.
  if (write && read_only()) return IoResult::fail(os::err::kWriteProtect);
  // Faults are judged on the cut length, not the requested one.
  if (const auto error = faults_->io_error(write, offset, n)) return IoResult::fail(*error);
  // A data path replaces the backing, and its result is returned as it is.
  if (config_.data_path) return config_.data_path(write, offset, buffer, n);
  const DWord e = write ? backing_->write(offset, buffer, n) : backing_->read(offset, buffer, n);
  return e == os::err::kSuccess ? IoResult::ok(n) : IoResult::fail(e);
}

}  // namespace vorna::sim
