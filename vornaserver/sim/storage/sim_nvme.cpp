/*
 * Simulates an NVMe controller for the storage layer. It turns its configuration into Identify
 * Controller and Identify Namespace data, keeps a SMART log and the volatile write cache setting,
 * and owns one sparse backing file per namespace. Property ioctls reach it through the PortHandle
 * from open_port, which forwards only query and set to protocol_request; query and set validate
 * the request layout and write a descriptor followed by data. A mutex guards the driver name, the
 * SMART log and the cache flag. nvme_namespace_disk builds a namespace's disk description from the
 * same config.
 */
#include "vornaserver/sim/storage/sim_nvme.h"

#include "vornaserver/sim/opal/sim_opal_drive.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/sim/base/sim_text.h"
#include "vornaserver/sim/storage/sim_storage_handle.h"

namespace vorna::sim {

namespace storage = os::storage;
namespace nvme = os::nvme;

namespace {

// NVMe text fields are blank padded, not terminated.
template <std::size_t N>
void put_text(char (&field)[N], const std::string& text) {
  // Blank-fills the whole field, then copies at most N bytes. Longer text is cut, and shorter text
  // stays blank padded with no terminator.
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(N, text.size()));
}

class PortHandle final : public StorageHandle {
 public:
  // The base is built from controller->faults() before the pointer moves into controller_, which
  // base-first initialization guarantees.
  explicit PortHandle(std::shared_ptr<SimNvmeController> controller)
      : StorageHandle(controller->faults()), controller_(std::move(controller)) {}

  DWord numa_node(std::uint16_t* node) override {
    // An absent controller fails with kDeviceNotConnected and leaves *node untouched.
    if (!present()) return os::err::kDeviceNotConnected;
    *node = controller_->config().numa_node;
    return os::err::kSuccess;
  }

 protected:
  bool present() const override { return controller_->present(); }
  IoResult answer(DWord code, const void* in, DWord in_size, void* out, DWord out_size) override {
    // Every other ioctl code fails with kInvalidFunction.
    if (code != storage::ioctl::kQueryProperty && code != storage::ioctl::kSetProperty) {
      return IoResult::fail(os::err::kInvalidFunction);
    }
    return controller_->protocol_request(code, in, in_size, out, out_size);
  }

 private:
  std::shared_ptr<SimNvmeController> controller_;
};

}  // namespace

std::uint32_t NvmeNamespaceConfig::block_size() const {
  // The low 4 bits of FLBAS select the format, and lbads is log2 of the block size: 12 gives 4096.
  // An lbads outside 9..16, or an index past the list, gives 0.
  const std::size_t index = flbas & 0xF;
  if (index >= lba_formats.size()) return 0;
  const std::uint8_t lbads = lba_formats[index].lbads;
  if (lbads == 0) return 512;  // an unreported data size counts as 512-byte blocks
  if (lbads < 9 || lbads > 16) return 0;
  return 1u << lbads;
}

SimNvmeController::SimNvmeController(NvmeControllerConfig config,
                                     const std::filesystem::path& backing_dir)
    : config_(std::move(config)),
      driver_(config_.driver),
      smart_(config_.smart),
      write_cache_enabled_(config_.write_cache_enabled) {
  for (const auto& ns : config_.namespaces) {
    // Each namespace gets its backing file "<controller id>n<nsid>.img" in backing_dir, sized to
    // the namespace.
    backings_[ns.nsid] = std::make_shared<SparseBacking>(
        backing_dir / fmt::format("{}n{}.img", config_.id, ns.nsid), ns.size_bytes());
  }
  if (config_.opal) opal_ = std::make_shared<SimOpalDrive>(*config_.opal);
}

std::string SimNvmeController::driver() const {
  std::lock_guard lock(mutex_);
  return driver_;
}

void SimNvmeController::set_driver(std::string driver) {
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
}

nvme::IdentifyController SimNvmeController::identify_controller() const {
  nvme::IdentifyController id{};
  id.vid = config_.vendor_id;
  id.ssvid = config_.subsystem_vendor_id;
  put_text(id.sn, config_.serial);
  put_text(id.mn, config_.model);
  put_text(id.fr, config_.firmware);
  id.mdts = config_.mdts;
  id.cntlid = config_.cntlid;
  id.ver = config_.version;
  id.oacs = config_.oacs;
  id.nn = 0;
  // nn reports the highest configured NSID, not a count: namespaces 1 and 4 give nn 4.
  for (const auto& ns : config_.namespaces) id.nn = std::max(id.nn, ns.nsid);
  id.oncs = config_.oncs;
  id.vwc = config_.vwc;
  // The subsystem NQN is truncated to the field; the rest stays zero from id{}.
  std::memcpy(id.subnqn, config_.subnqn.data(), std::min(sizeof(id.subnqn), config_.subnqn.size()));
  return id;
}

std::optional<nvme::IdentifyNamespace> SimNvmeController::identify_namespace(
    std::uint32_t nsid) const {
  for (const auto& ns : config_.namespaces) {
    if (ns.nsid != nsid) continue;
    nvme::IdentifyNamespace id{};
    id.nsze = ns.nsze;
    // Capacity and utilization equal the size, so the namespace reports itself fully allocated.
    id.ncap = ns.nsze;
    id.nuse = ns.nsze;
    // NLBAF is zero-based: three formats give 2, and an empty list also gives 0.
    id.nlbaf = static_cast<std::uint8_t>(ns.lba_formats.empty() ? 0 : ns.lba_formats.size() - 1);
    id.flbas = ns.flbas;
    id.dlfeat = ns.dlfeat;
    std::copy(ns.nguid.begin(), ns.nguid.end(), id.nguid);
    std::copy(ns.eui64.begin(), ns.eui64.end(), id.eui64);
    // Only the first 16 formats fit the lbaf array.
    for (std::size_t i = 0; i < ns.lba_formats.size() && i < 16; ++i) id.lbaf[i] = ns.lba_formats[i];
    return id;
  }
  return std::nullopt;
}

nvme::SmartLog SimNvmeController::smart() const {
  std::lock_guard lock(mutex_);
  return smart_;
}

void SimNvmeController::edit_smart(const std::function<void(nvme::SmartLog&)>& edit) {
  std::lock_guard lock(mutex_);
  edit(smart_);
}

bool SimNvmeController::write_cache_enabled() const {
  std::lock_guard lock(mutex_);
  return write_cache_enabled_;
}

std::shared_ptr<SparseBacking> SimNvmeController::namespace_backing(std::uint32_t nsid) const {
  const auto it = backings_.find(nsid);
  // An NSID with no configured namespace gives null.
  return it == backings_.end() ? nullptr : it->second;
}

std::shared_ptr<SimObject> SimNvmeController::open_port() {
  // shared_from_this requires that a shared_ptr already owns this controller; the handle keeps it
  // alive.
  return std::make_shared<PortHandle>(shared_from_this());
}

IoResult SimNvmeController::protocol_request(DWord code, const void* in, DWord in_size,
                                             void* out, DWord out_size) {
  if (code == storage::ioctl::kQueryProperty) return query(in, in_size, out, out_size);
  if (code == storage::ioctl::kSetProperty) return set(in, in_size, out, out_size);
  return IoResult::fail(os::err::kInvalidFunction);
}

IoResult SimNvmeController::query(const void* in, DWord in_size, void* out, DWord out_size) {
  constexpr std::size_t kHeader = storage::kPropertyQueryParametersOffset;
  // The input must hold the property query header plus a full ProtocolSpecificData at kHeader.
  if (in == nullptr || in_size < kHeader + sizeof(storage::ProtocolSpecificData)) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  const auto q = storage::record_at<storage::PropertyQuery>(in);
  if (q.property_id != storage::property::kAdapterProtocolSpecific &&
      q.property_id != storage::property::kDeviceProtocolSpecific) {
    return IoResult::fail(os::err::kNotSupported);
  }
  if (q.query_type != storage::kStandardQuery) return IoResult::fail(os::err::kInvalidParameter);
  auto p = storage::record_at<storage::ProtocolSpecificData>(in, kHeader);
  if (p.protocol_type != storage::kProtocolTypeNvme) return IoResult::fail(os::err::kNotSupported);
  // The data must start after the ProtocolSpecificData, and out must hold header, offset and
  // length. The sum is computed in 64 bits so a large offset cannot wrap.
  if (p.data_offset < sizeof(storage::ProtocolSpecificData) || out == nullptr ||
      std::uint64_t{kHeader} + p.data_offset + p.data_length > out_size) {
    return IoResult::fail(os::err::kInvalidParameter);
  }

  std::vector<std::uint8_t> data;
  std::uint32_t completion_dw0 = 0;
  switch (p.data_type) {
    case storage::nvme_data::kIdentify: {
      if (p.data_length < nvme::kIdentifySize) return IoResult::fail(os::err::kInvalidParameter);
      data.resize(nvme::kIdentifySize);
      // request_value selects the Identify kind: 1 for the controller, 0 for the namespace whose
      // NSID is in request_sub_value. An unknown NSID fails with kInvalidParameter.
      if (p.request_value == 1) {
        const auto id = identify_controller();
        std::memcpy(data.data(), &id, sizeof(id));
      } else if (p.request_value == 0) {
        const auto id = identify_namespace(p.request_sub_value);
        if (!id) return IoResult::fail(os::err::kInvalidParameter);
        std::memcpy(data.data(), &*id, sizeof(*id));
      } else {
        return IoResult::fail(os::err::kNotSupported);
      }
      break;
    }
    case storage::nvme_data::kLogPage: {
      if (p.request_value != nvme::kLogPageSmart) return IoResult::fail(os::err::kNotSupported);
      if (p.data_length == 0) return IoResult::fail(os::err::kInvalidParameter);
      const auto log = smart();
      // The SMART data is cut to the smaller of data_length and the log's size.
      data.resize(std::min<std::size_t>(p.data_length, sizeof(log)));
      std::memcpy(data.data(), &log, data.size());
      break;
    }
    case storage::nvme_data::kFeature: {
      if (p.request_value != nvme::kFeatureVolatileWriteCache) {
        return IoResult::fail(os::err::kNotSupported);
      }
      if ((config_.vwc & nvme::kVwcPresent) == 0) return IoResult::fail(os::err::kIoDevice);
      // The cache state is returned in completion dword 0 (1 means enabled), and the data area is
      // data_length zero bytes.
      completion_dw0 = write_cache_enabled() ? 1 : 0;
      data.resize(p.data_length);  // Get Features of the cache returns no data
      break;
    }
    default:
      return IoResult::fail(os::err::kNotSupported);
  }

  // The reply echoes the request's protocol data with offset and length rewritten. The data
  // follows the descriptor directly, and the returned size counts both.
  storage::ProtocolDataDescriptor reply{};
  reply.version = storage::kProtocolDescriptorVersion;
  reply.size = storage::kProtocolDescriptorVersion;
  reply.data = p;
  reply.data.data_offset = sizeof(storage::ProtocolSpecificData);
  reply.data.data_length = static_cast<std::uint32_t>(data.size());
  reply.data.fixed_return_data = completion_dw0;
  auto* bytes = static_cast<std::uint8_t*>(out);
  std::memcpy(bytes, &reply, sizeof(reply));
  std::copy(data.begin(), data.end(), bytes + sizeof(reply));
  return IoResult::ok(static_cast<DWord>(sizeof(reply) + data.size()));
}

IoResult SimNvmeController::set(const void* in, DWord in_size, void* out, DWord out_size) {
  constexpr std::size_t kHeader = storage::kPropertyQueryParametersOffset;
  if (in == nullptr || in_size < kHeader + sizeof(storage::ProtocolSpecificDataExt)) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  const auto s = storage::record_at<storage::PropertySet>(in);
  if (s.property_id != storage::property::kAdapterProtocolSpecific &&
      s.property_id != storage::property::kDeviceProtocolSpecific) {
    return IoResult::fail(os::err::kNotSupported);
  }
  if (s.set_type != storage::kStandardSet) return IoResult::fail(os::err::kInvalidParameter);
  const auto p = storage::record_at<storage::ProtocolSpecificDataExt>(in, kHeader);
  if (p.protocol_type != storage::kProtocolTypeNvme || p.data_type != storage::nvme_data::kFeature) {
    return IoResult::fail(os::err::kNotSupported);
  }
  // The data range is checked only when data_length is nonzero, in 64 bits.
  if (p.data_length != 0 &&
      std::uint64_t{kHeader} + p.data_offset + p.data_length > in_size) {
    return IoResult::fail(os::err::kInvalidParameter);
  }
  if (p.data_value != nvme::kFeatureVolatileWriteCache) return IoResult::fail(os::err::kNotSupported);
  // Without a volatile write cache, set fails with kIoDevice, as query does.
  if ((config_.vwc & nvme::kVwcPresent) == 0) return IoResult::fail(os::err::kIoDevice);
  if (out == nullptr || out_size < sizeof(storage::ProtocolDataDescriptor)) {
    return IoResult::fail(os::err::kInsufficientBuffer);
  }
  {
    std::lock_guard lock(mutex_);
    // Bit 0 of data_sub_value sets the cache flag; other bits are ignored.
    write_cache_enabled_ = (p.data_sub_value & 1) != 0;
  }
  storage::ProtocolDataDescriptor reply{};
  reply.version = storage::kProtocolDescriptorVersion;
  reply.size = storage::kProtocolDescriptorVersion;
  std::memcpy(out, &reply, sizeof(reply));
  return IoResult::ok(sizeof(reply));
}

DiskConfig nvme_namespace_disk(const NvmeControllerConfig& c, const NvmeNamespaceConfig& ns) {
  DiskConfig d;
  // The disk id is "<controller id>n<nsid>", so controller "nvme0" namespace 1 gives "nvme0n1".
  d.id = fmt::format("{}n{}", c.id, ns.nsid);
  d.vendor = "NVMe";
  d.product = trim_trailing_blanks(c.model);
  d.revision = trim_trailing_blanks(c.firmware);
  d.serial = trim_trailing_blanks(c.serial);
  d.bus_type = storage::kBusTypeNvme;
  d.friendly_name = trim_trailing_blanks(c.model);
  d.size = ns.size_bytes();
  // An unusable block size (0) falls back to 512-byte sectors.
  d.sector_size = ns.block_size() == 0 ? 512 : ns.block_size();
  d.disk_number = ns.disk_number;
  d.numa_node = c.numa_node;
  // Trim is offered only when ONCS advertises dataset management.
  d.supports_trim = (c.oncs & nvme::kOncsDatasetManagement) != 0;
  d.identifiers = ns.identifiers;
  if (d.identifiers.empty()) {
    // The inbox driver reports a T10 identifier made of the model and the
    // serial, and the namespace's EUI-64 as text when it has one.
    const std::string t10 = "NVMe    " + trim_trailing_blanks(c.model) + "_" + trim_trailing_blanks(c.serial);
    d.identifiers.push_back({storage::id_code_set::kAscii, storage::id_type::kVendorId,
                             storage::id_association::kDevice,
                             std::vector<std::uint8_t>(t10.begin(), t10.end())});
    // The EUI-64 identifier is added only when some byte is nonzero. Each byte becomes two
    // uppercase hex digits, so eight bytes give 16 characters.
    if (std::any_of(ns.eui64.begin(), ns.eui64.end(), [](std::uint8_t b) { return b != 0; })) {
      std::string hex;
      for (auto b : ns.eui64) hex += fmt::format("{:02X}", b);
      d.identifiers.push_back({storage::id_code_set::kAscii, storage::id_type::kEui64,
                               storage::id_association::kDevice,
                               std::vector<std::uint8_t>(hex.begin(), hex.end())});
    }
  }
  // The interface path and instance id come straight from the namespace config.
  d.interface_path = ns.disk_path;
  d.instance_id = ns.disk_instance_id;
  return d;
}

}  // namespace vorna::sim
