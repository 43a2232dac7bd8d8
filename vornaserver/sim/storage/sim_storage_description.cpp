/*
 * Reads the storage sections of a description into device configs. read_storage_sections reads
 * SCSI disks first, then NVMe controllers with their namespaces, SMART log and optional Opal
 * config, and then volumes, so each volume extent can be checked against the sizes of disks
 * already read. Each reader reports a problem through DescriptionMap::fail and goes on with a
 * fallback value, so one pass can report many errors. Instance ids and interface paths that are
 * left out are built from tokens of the vendor, product or model text and a stable hash of the
 * entry id, so a description gives the same ids on every run. Shared sets of ids and disk numbers
 * catch duplicates across both kinds of disk, and disks without a number get the lowest free
 * numbers at the end.
 */
#include "vornaserver/sim/storage/sim_storage_description.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/sim/base/sim_text.h"
#include "vornaserver/sim/faults/fault_board.h"

namespace vorna::sim {

namespace storage = os::storage;

namespace {

// A stable 32-bit hash (FNV-1a) for the made-up parts of instance ids.
std::uint32_t stable_hash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // Each byte is xored in and the product wraps mod 2^32, so the result depends on byte order and
  // does not depend on the platform or the run.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// The part of a SCSI vendor or product id that goes into an instance id.
std::string id_token(std::string_view text, std::size_t limit) {
  std::string out;
  // The text is cut to `limit` bytes before blanks become '_'. With limit 16, "Virtual Disk" gives
  // "Virtual_Disk". With limit 8, a padded "ACME    " gives "ACME" once the trailing '_' are
  // dropped.
  for (char c : text.substr(0, limit)) out.push_back(c == ' ' ? '_' : c);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The interface path SetupAPI shows for a device instance of a class.
std::string interface_path(const std::string& instance_id, const char* interface_class) {
  // The loop starts at 4 so that the backslashes of the "\\?\" prefix survive and every later
  // backslash becomes '#'. For example, "PCI\VEN_1\X" gives "\\?\pci#ven_1#x#" followed by the
  // class.
  std::string path = "\\\\?\\" + to_lower(instance_id);
  for (std::size_t i = 4; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '#';
  }
  return path + "#" + interface_class;
}


// The id of an entry: it names backing files, so it keeps to a safe set.
std::string read_id(DescriptionMap& m, std::string fallback) {
  std::string id = m.text("id", std::move(fallback));
  m.name(id);
  // A bad id is reported but still returned, so the caller's duplicate check and later errors
  // still see it.
  if (!is_safe_id(id)) {
    m.fail("id", fmt::format("'{}' may hold only letters, digits, '-', '_' and '.' (not first)", id));
  }
  // An id equal to any name in kMachineFaultParts is rejected.
  if (std::find(std::begin(kMachineFaultParts), std::end(kMachineFaultParts), id) != std::end(kMachineFaultParts)) {
    m.fail("id", fmt::format("'{}' is the name of a part of the machine", id));
  }
  return id;
}

// A text that fits a field of `limit` bytes.
std::string bounded_text(DescriptionMap& m, std::string_view key, std::size_t limit,
                         std::string fallback = {}) {
  std::string text = m.text(key, std::move(fallback));
  // The limit counts bytes, not characters. Overlong text is reported and still returned in full.
  if (text.size() > limit) m.fail(key, fmt::format("fits {} bytes", limit));
  return text;
}

// A name from `names` (any letter case), or a number.
std::uint32_t named_value(DescriptionMap& m, std::string_view key, std::uint32_t fallback,
                          std::initializer_list<std::pair<const char*, std::uint32_t>> names) {
  // A missing key gives the fallback with no error.
  const auto text = m.text(key);
  if (!text) return fallback;
  for (const auto& [name, value] : names) {
    // The input is lowered before the compare, so the names in `names` must be lowercase. "NAA"
    // matches "naa".
    if (to_lower(*text) == name) return value;
  }
  // Text that parses as unsigned is read again through m.number, so the range check for uint32
  // applies to it.
  if (parse_unsigned(*text)) return m.number<std::uint32_t>(key, fallback);
  std::string known;
  // The error lists every name joined by ", ", for example "t10, eui64, naa, name".
  for (const auto& [name, value] : names) known += (known.empty() ? "" : ", ") + std::string(name);
  m.fail(key, fmt::format("'{}' is none of {} nor a number", *text, known));
  return fallback;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_hex(DescriptionMap& m, std::string_view key) {
  // A missing key or a length other than N both give an all-zero array. Callers check has() first
  // so that a default value is kept when the key is absent.
  std::array<std::uint8_t, N> out{};
  const auto bytes = m.hex(key);
  if (!bytes) return out;
  if (bytes->size() != N) {
    m.fail(key, fmt::format("must be {} bytes", N));
    return out;
  }
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Each entry of the "identifiers" list gives one DiskIdentifier. An entry with errors is still
// appended, so the count matches the list.
std::vector<DiskIdentifier> read_identifiers(DescriptionMap& owner) {
  std::vector<DiskIdentifier> out;
  owner.list("identifiers", [&](DescriptionMap& m, std::size_t) {
    DiskIdentifier id;
    if (!m.has("type")) m.fail("has no type");
    id.type = named_value(m, "type", 0,
                          {{"t10", storage::id_type::kVendorId},
                           {"eui64", storage::id_type::kEui64},
                           {"naa", storage::id_type::kFcphName},
                           {"name", storage::id_type::kScsiNameString}});
    // "ascii" wins when both "ascii" and "hex" are given. The code set that follows from whichever
    // was used is only a default that "code_set" may override, so hex bytes can be labelled utf8.
    if (const auto ascii = m.text("ascii")) {
      id.bytes.assign(ascii->begin(), ascii->end());
      id.code_set = storage::id_code_set::kAscii;
    } else if (m.has("hex")) {
      id.bytes = m.hex("hex").value_or(std::vector<std::uint8_t>{});
      id.code_set = storage::id_code_set::kBinary;
    } else {
      m.fail("needs 'ascii' or 'hex'");
    }
    id.code_set = named_value(m, "code_set", id.code_set,
                              {{"binary", storage::id_code_set::kBinary},
                               {"ascii", storage::id_code_set::kAscii},
                               {"utf8", storage::id_code_set::kUtf8}});
    id.association = named_value(m, "association", id.association,
                                 {{"device", storage::id_association::kDevice},
                                  {"port", storage::id_association::kPort},
                                  {"target", storage::id_association::kTarget}});
    // Payloads over 65519 bytes (0xFFFF less 16) are rejected.
    if (id.bytes.size() > 0xFFFF - 16) m.fail("is too long");
    out.push_back(std::move(id));
  });
  return out;
}

// Reads one namespace entry. The disk_number -1 and an empty disk_path mean "not given";
// read_storage_sections and read_nvme_controller fill these in later.
NvmeNamespaceConfig read_namespace(DescriptionMap& m) {
  NvmeNamespaceConfig ns;
  ns.nsid = m.number<std::uint32_t>("nsid", ns.nsid);
  m.name(fmt::format("nsid {}", ns.nsid));
  if (ns.nsid == 0) m.fail("nsid", "nsid 0 is not a namespace");
  // An explicit list must have from one to sixteen formats. Each entry needs lbads, and 9 is used
  // after the failure so reading can go on.
  if (m.has("lba_formats")) {
    m.list("lba_formats", [&](DescriptionMap& f, std::size_t) {
      os::nvme::LbaFormat format{};
      if (!f.has("lbads")) f.fail("needs lbads");
      format.lbads = f.number<std::uint8_t>("lbads", 9);
      format.ms = f.number<std::uint16_t>("ms", 0);
      ns.lba_formats.push_back(format);
    });
    if (ns.lba_formats.empty() || ns.lba_formats.size() > 16) m.fail("lba_formats", "one to sixteen LBA formats");
  } else {
    // Without a list, the namespace gets a single format from a top-level lbads (default 9) with
    // ms 0.
    os::nvme::LbaFormat format{};
    format.lbads = m.number<std::uint8_t>("lbads", 9);
    ns.lba_formats.push_back(format);
  }
  ns.flbas = m.number<std::uint8_t>("flbas", ns.flbas);
  // nsze counts blocks and wins over size. Size is divided by the block size of the chosen format
  // and the remainder is dropped: with a block size of 512, a size of 1000000 gives nsze 1953 and
  // the last 64 bytes are lost.
  if (m.has("nsze")) {
    ns.nsze = m.number<std::uint64_t>("nsze", 0);
  } else if (m.has("size")) {
    const std::uint32_t block = ns.block_size();
    if (block == 0) {
      m.fail("size", "give nsze for an unusable LBA format");
    } else {
      ns.nsze = m.size("size").value_or(0) / block;
    }
  } else {
    m.fail("needs a size or nsze");
  }
  ns.dlfeat = m.number<std::uint8_t>("dlfeat", ns.dlfeat);
  // eui64 and nguid keep the config's defaults unless their key is present.
  if (m.has("eui64")) ns.eui64 = fixed_hex<8>(m, "eui64");
  if (m.has("nguid")) ns.nguid = fixed_hex<16>(m, "nguid");
  ns.identifiers = read_identifiers(m);
  ns.disk_path = m.text("disk_path", "");
  ns.disk_number = m.number<std::int32_t>("disk_number", -1);
  // -1 means the number is chosen later. Anything below -1 is an error.
  if (ns.disk_number < -1) m.fail("disk_number", "is negative");
  return ns;
}

// Zeros all 16 bytes, then copies the 8 bytes of `value` into the first 8 in host byte order. The
// upper 8 bytes stay zero.
void set_u128(std::uint8_t (&field)[16], std::uint64_t value) {
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, &value, sizeof(value));
}

os::nvme::SmartLog read_smart(DescriptionMap& owner) {
  os::nvme::SmartLog log{};
  // These defaults stay unless the "smart" map sets them. The temperature is kept as a 16-bit
  // kelvin value.
  std::uint16_t kelvin = 310;
  log.available_spare = 100;
  log.available_spare_threshold = 10;
  owner.map("smart", [&](DescriptionMap& m) {
    kelvin = m.number<std::uint16_t>("temperature", kelvin);
    log.critical_warning = m.number<std::uint8_t>("critical_warning", log.critical_warning);
    log.available_spare = m.number<std::uint8_t>("available_spare", log.available_spare);
    log.available_spare_threshold = m.number<std::uint8_t>("spare_threshold", log.available_spare_threshold);
    log.percentage_used = m.number<std::uint8_t>("percentage_used", log.percentage_used);
    // Each key maps to the 16-byte counter it sets. A counter whose key is absent stays zero, and
    // a given counter fills only its low 64 bits.
    const std::pair<const char*, std::uint8_t(*)[16]> counters[] = {
        {"data_units_read", &log.data_units_read},   {"data_units_written", &log.data_units_written},
        {"power_cycles", &log.power_cycles},         {"power_on_hours", &log.power_on_hours},
        {"unsafe_shutdowns", &log.unsafe_shutdowns}, {"media_errors", &log.media_errors},
    };
    for (const auto& [key, field] : counters) {
      if (const auto value = m.number<std::uint64_t>(key)) set_u128(*field, *value);
    }
  });
  // The temperature is written after the map is read, so a "temperature" key overrides the 310
  // default.
  std::memcpy(log.temperature, &kelvin, sizeof(kelvin));
  return log;
}

// A self-encrypting drive's `opal:` entry (opal_drive_config.h); `opal: {}`
// gives a drive with the defaults.
std::optional<OpalDriveConfig> read_opal(DescriptionMap& owner) {
  // With no "opal" key the drive is not self-encrypting.
  if (!owner.has("opal")) return std::nullopt;
  OpalDriveConfig config;
  owner.map("opal", [&](DescriptionMap& m) {
    config.credential = m.text("credential", config.credential);
    config.locking_enabled = m.flag("locking_enabled", config.locking_enabled);
    config.locked = m.flag("locked", config.locked);
    config.try_limit = m.number<int>("try_limit", config.try_limit);
    // A negative limit is reported but kept.
    if (config.try_limit < 0) m.fail("try_limit", "try_limit must not be negative");
    config.empty_feature_before_ssc = m.flag("empty_feature_before_ssc", config.empty_feature_before_ssc);
    m.map("ssc", [&](DescriptionMap& ssc) {
      static constexpr std::pair<const char*, std::uint16_t> kClasses[] = {
          {"opal2", opal::feature::kOpalV2}, {"opal1", opal::feature::kOpalV1},
          {"enterprise", opal::feature::kEnterprise}};
      // A given "ssc" map replaces the default classes instead of adding to them. Listing only
      // opal2 gives a drive with just that class, whose number is its ComID.
      config.ssc.clear();
      for (const auto& [name, code] : kClasses) {
        if (const auto com_id = ssc.number<std::uint16_t>(name)) config.ssc[code] = *com_id;
      }
    });
  });
  return config;
}

// The default id is "nvme<index>". Properties that are not given keep the defaults of
// NvmeControllerConfig. pci_address is required, and 0 is used after the failure.
NvmeControllerConfig read_nvme_controller(DescriptionMap& m, std::size_t index) {
  NvmeControllerConfig c;
  c.id = read_id(m, fmt::format("nvme{}", index));
  if (!m.has("pci_address")) m.fail("needs a pci_address");
  c.pci_address = m.pci_address("pci_address").value_or(0);
  c.slot_address = m.pci_address("slot_address").value_or(0);
  c.numa_node = m.number<std::uint16_t>("numa_node", 0);
  c.driver = m.text("driver", kInboxNvmeDriver);
  if (c.driver != kInboxNvmeDriver && c.driver != kProductNvmeDriver) {
    m.fail("driver", fmt::format("driver is '{}' or '{}'", kInboxNvmeDriver, kProductNvmeDriver));
  }
  c.vendor_id = m.number<std::uint16_t>("vendor_id", 0x1e5a);
  c.device_id = m.number<std::uint16_t>("device_id", 0x5001);
  // The subsystem vendor defaults to the vendor_id read just above, so the order of these two
  // lines matters.
  c.subsystem_vendor_id = m.number<std::uint16_t>("subsystem_vendor_id", c.vendor_id);
  c.subsystem_id = m.number<std::uint16_t>("subsystem_id", c.subsystem_id);
  // The limits are in bytes: serial 20, model 40, firmware 8, subnqn 256.
  c.serial = bounded_text(m, "serial", 20);
  c.model = bounded_text(m, "model", 40);
  c.firmware = bounded_text(m, "firmware", 8);
  c.subnqn = bounded_text(m, "subnqn", 256);
  c.version = m.number<std::uint32_t>("version", c.version);
  c.mdts = m.number<std::uint8_t>("mdts", c.mdts);
  c.cntlid = m.number<std::uint16_t>("cntlid", c.cntlid);
  c.oacs = m.number<std::uint16_t>("oacs", c.oacs);
  c.oncs = m.number<std::uint16_t>("oncs", c.oncs);
  c.vwc = m.number<std::uint8_t>("vwc", c.vwc);
  c.write_cache_enabled = m.flag("write_cache", c.write_cache_enabled);
  c.io_queues = m.number<std::uint32_t>("io_queues", c.io_queues);
  c.max_queue_entries = m.number<std::uint32_t>("max_queue_entries", c.max_queue_entries);
  c.mpsmin = m.number<std::uint16_t>("mpsmin", c.mpsmin);
  c.doorbell_stride = m.number<std::uint16_t>("doorbell_stride", c.doorbell_stride);
  c.timeout_ms = m.number<std::uint32_t>("timeout_ms", c.timeout_ms);
  c.forced_doorbell_forwarding = m.flag("forced_doorbell_forwarding", c.forced_doorbell_forwarding);
  c.member_param = m.number<std::uint32_t>("member_param", c.member_param);
  c.smart = read_smart(m);
  m.list("namespaces", [&](DescriptionMap& ns, std::size_t) { c.namespaces.push_back(read_namespace(ns)); });
  c.opal = read_opal(m);

  // The same hash of the controller id goes into the controller id and into each namespace disk
  // id.
  const auto hash = stable_hash(c.id);
  // The last field is device*8+function from the low two bytes of the PCI address, followed by the
  // slot's device byte. With pci_address 0x000300 and slot_address 0x1C04 this gives device 3 and
  // function 0, so 24 becomes "18", and then "1C".
  const unsigned device = (c.pci_address >> 8) & 0xFF, function = c.pci_address & 0xFF;
  c.instance_id = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_00\\4&{:08X}&0&{:02X}{:02X}",
                              c.vendor_id, c.device_id, c.subsystem_id, c.subsystem_vendor_id, hash,
                              device * 8 + function, (c.slot_address >> 8) & 0xFF);
  // Hashing "slot"+id gives the bridge a hash of its own. The last field is the slot's
  // device*8+function.
  c.slot_instance_id = fmt::format("PCI\\VEN_1E5A&DEV_0B00&SUBSYS_00000000&REV_00\\3&{:08X}&0&{:02X}",
                                   stable_hash("slot" + c.id),
                                   ((c.slot_address >> 8) & 0xFF) * 8 + (c.slot_address & 0xFF));
  // An explicit port_path wins; otherwise the path is derived from the instance id just built.
  c.port_path = m.text("port_path", interface_path(c.instance_id, kStoragePortInterfaceClass));
  for (auto& ns : c.namespaces) {
    // The first 16 bytes of the trimmed model go in uppercased. The last field is nsid-1 in six
    // hex digits, so nsid 1 gives 000000 and nsid 2 gives 000001.
    ns.disk_instance_id =
        fmt::format("SCSI\\DISK&VEN_NVME&PROD_{}\\5&{:08X}&0&{:06X}", to_upper(id_token(trim_trailing_blanks(c.model), 16)),
                    hash, ns.nsid - 1);
    // Only a disk_path left empty in the description is derived.
    if (ns.disk_path.empty()) ns.disk_path = interface_path(ns.disk_instance_id, kDiskInterfaceClass);
  }
  return c;
}

// The default id is "scsi<index>". The bus type is always SAS, and size is required.
DiskConfig read_scsi_disk(DescriptionMap& m, std::size_t index) {
  DiskConfig d;
  d.id = read_id(m, fmt::format("scsi{}", index));
  d.vendor = m.text("vendor", "SIMSTOR");
  d.product = m.text("product", "Virtual Disk");
  d.revision = m.text("revision", "1.0");
  d.serial = m.text("serial", "");
  d.bus_type = storage::kBusTypeSas;
  if (!m.has("size")) m.fail("needs a size");
  d.size = m.size("size").value_or(0);
  d.sector_size = m.number<std::uint32_t>("sector_size", d.sector_size);
  // The sector size must be 512 or 4096. The check for whole sectors runs only when the sector
  // size is valid: a size of 1000 with 512-byte sectors fails, and 1024 passes.
  if (d.sector_size != 512 && d.sector_size != 4096) {
    m.fail("sector_size", "sector_size is 512 or 4096");
  } else if (d.size % d.sector_size != 0) {
    m.fail("size", "size is not a whole number of sectors");
  }
  d.disk_number = m.number<std::int32_t>("disk_number", -1);
  if (d.disk_number < -1) m.fail("disk_number", "is negative");
  d.numa_node = m.number<std::uint16_t>("numa_node", 0);
  d.supports_trim = m.flag("trim", false);
  d.rotational = m.flag("rotational", false);
  d.identifiers = read_identifiers(m);
  // With the defaults this gives "SIMSTOR Virtual Disk SCSI Disk Device".
  d.friendly_name = m.text("friendly_name", trim_trailing_blanks(d.vendor) + " " +
                                                trim_trailing_blanks(d.product) + " SCSI Disk Device");
  // The vendor gives at most 8 bytes and the product at most 16. The last field is index*0x100, so
  // the disk at index 2 gets 000200.
  d.instance_id = fmt::format("SCSI\\DISK&VEN_{}&PROD_{}\\4&{:08X}&0&{:06X}",
                              to_upper(id_token(d.vendor, 8)), to_upper(id_token(d.product, 16)),
                              stable_hash(d.id), index * 0x100);
  d.interface_path = m.text("path", interface_path(d.instance_id, kDiskInterfaceClass));
  return d;
}

// disk_sizes holds the disks read so far, keyed by id: SCSI disks and NVMe namespace disks.
VolumeConfig read_volume(DescriptionMap& m, const std::map<std::string, std::uint64_t>& disk_sizes) {
  VolumeConfig v;
  const auto text = m.text("guid");
  if (!text) m.fail("needs a guid");
  const auto guid = text ? os::parse_guid(*text) : std::nullopt;
  if (text && !guid) m.fail("guid", "guid is not a GUID");
  // A volume whose GUID is missing or bad keeps an empty name.
  if (guid) v.name = "\\\\?\\Volume" + to_lower(os::guid_to_string(*guid));
  for (std::string mount_point : m.texts("mount_points")) {
    // A missing trailing backslash is added, so "D:" becomes "D:\" and an empty entry becomes "\".
    if (mount_point.empty() || mount_point.back() != '\\') mount_point.push_back('\\');
    v.mount_points.push_back(std::move(mount_point));
  }
  m.list("extents", [&](DescriptionMap& e, std::size_t) {
    VolumeConfig::Extent extent;
    const auto disk = e.text("disk");
    if (!disk) e.fail("needs a disk");
    extent.disk = disk.value_or("");
    extent.offset = e.size("offset").value_or(0);
    if (!e.has("length")) e.fail("needs a length");
    extent.length = e.size("length").value_or(0);
    const auto size = disk_sizes.find(extent.disk);
    if (disk && size == disk_sizes.end()) {
      e.fail("disk", fmt::format("no disk '{}'", extent.disk));
    } else if (disk && (extent.offset > size->second || extent.length > size->second - extent.offset)) {
      e.fail(fmt::format("extent beyond the end of '{}'", extent.disk));
    }
    // A failed extent is still appended, so the check for an empty list below only fires when no
    // extent was listed.
    v.extents.push_back(std::move(extent));
  });
  if (v.extents.empty()) m.fail("needs extents");
  return v;
}

}  // namespace

// Reads the sections in a fixed order (SCSI, NVMe, volumes) because volumes need the disk sizes of
// both disk kinds.
StorageConfig read_storage_sections(const YAML::Node& nvme_controllers, const YAML::Node& scsi_disks,
                                    const YAML::Node& volumes, DescriptionErrors& errors) {
  StorageConfig config;
  // Device ids name backing files and volume extents: each names one device.
  std::set<std::string> ids;
  std::set<std::int32_t> numbers;
  std::map<std::string, std::uint64_t> disk_sizes;
  // Runs after an entry is read and reports on that entry. Disk numbers below 0 are not reserved;
  // they are filled in at the end.
  auto claim = [&](DescriptionMap& m, const std::string& id, std::int32_t disk_number) {
    if (!ids.insert(id).second) m.fail("id", fmt::format("device id '{}' is used twice", id));
    if (disk_number >= 0 && !numbers.insert(disk_number).second) {
      m.fail("disk_number", fmt::format("disk number {} is used twice", disk_number));
    }
  };
  read_section_list(scsi_disks, "scsi_disks", errors, [&](DescriptionMap& m, std::size_t i) {
    config.scsi_disks.push_back(read_scsi_disk(m, i));
    const auto& d = config.scsi_disks.back();
    claim(m, d.id, d.disk_number);
    disk_sizes[d.id] = d.size;
  });
  // The controller id and each namespace disk id share one set with the SCSI ids, so a namespace
  // disk whose id clashes with a SCSI disk is reported.
  read_section_list(nvme_controllers, "nvme_controllers", errors, [&](DescriptionMap& m, std::size_t i) {
    config.nvme_controllers.push_back(read_nvme_controller(m, i));
    const auto& c = config.nvme_controllers.back();
    claim(m, c.id, -1);
    for (const auto& ns : c.namespaces) {
      const auto disk = nvme_namespace_disk(c, ns);
      claim(m, disk.id, ns.disk_number);
      disk_sizes[disk.id] = disk.size;
    }
  });
  read_section_list(volumes, "volumes", errors, [&](DescriptionMap& m, std::size_t) {
    config.volumes.push_back(read_volume(m, disk_sizes));
  });

  // Disks without a number take the next free one, in description order.
  std::int32_t next = 0;
  // Numbers given in the description were reserved by claim, and numbering starts at zero. With 0
  // and 2 taken, three unnumbered disks get 1, 3 and 4.
  auto number = [&](std::int32_t& disk_number) {
    if (disk_number >= 0) return;
    while (numbers.contains(next)) ++next;
    numbers.insert(next);
    disk_number = next;
  };
  // SCSI disks are numbered before NVMe namespaces, which are numbered in controller order.
  for (auto& d : config.scsi_disks) number(d.disk_number);
  for (auto& c : config.nvme_controllers) {
    for (auto& ns : c.namespaces) number(ns.disk_number);
  }
  return config;
}

}  // namespace vorna::sim
