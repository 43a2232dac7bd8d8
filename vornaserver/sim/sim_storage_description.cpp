/*
 * Turns the storage entries of a machine description into configs: NVMe controllers with their
 * namespaces and SMART log, SCSI disks, and volumes. Each parse function takes one YAML map and
 * its index, and throws DescriptionError with a message naming the entry on any bad value. It also
 * fills in the Windows-style ids the description leaves out. Instance ids are built from a stable
 * hash of the entry's id and its PCI address or list position, and default interface paths are
 * derived from those instance ids, so the same description always yields the same names.
 */
#include "vornaserver/sim/sim_storage_description.h"

#include <fmt/format.h>

#include <cctype>
#include <cstring>

#include "vornaserver/platform/os/storage_layouts.h"
#include "vornaserver/platform/pci_address.h"
#include "vornaserver/sim/sim_text.h"

namespace vorna::sim {

namespace storage = os::storage;

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A stable 32-bit hash (FNV-1a) for the made-up parts of instance ids.
std::uint32_t stable_hash(std::string_view text) {
  std::uint32_t h = 2166136261u;
  // The result depends only on the bytes of text, so the made-up id parts stay the same from run
  // to run.
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  return h;
}

// The part of a SCSI vendor or product id that goes into an instance id.
std::string id_token(std::string_view text, std::size_t limit) {
  std::string out;
  // "Virtual Disk" with limit 16 becomes "Virtual_Disk"; underscores left by trailing blanks are
  // dropped, so "SIMSTOR " gives "SIMSTOR".
  for (char c : text.substr(0, limit)) out.push_back(c == ' ' ? '_' : c);
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

// The interface path SetupAPI shows for a device instance of a class.
std::string interface_path(const std::string& instance_id, const char* interface_class) {
  std::string path = "\\\\?\\" + lower(instance_id);
  for (std::size_t i = 4; i < path.size(); ++i) {
    if (path[i] == '\\') path[i] = '#';
  }
  return path + "#" + interface_class;
}

std::string scalar(const YAML::Node& node, const std::string& what) {
  // Maps and lists are refused with "must be a scalar".
  if (!node.IsScalar()) throw DescriptionError(what + " must be a scalar");
  return node.Scalar();
}

// Integers in decimal or with a 0x prefix.
std::uint64_t number(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    // Base 0 lets stoull take decimal, a 0x prefix for hexadecimal, and a leading 0 for octal.
    value = std::stoull(text, &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  // Three cases are refused: nothing parsed (including text where stoull throws), trailing
  // characters as in "12ab", and a leading minus, which stoull would otherwise wrap to a huge
  // value.
  if (used == 0 || used != text.size() || text.front() == '-') {
    throw DescriptionError(fmt::format("{}: '{}' is not a number", what, text));
  }
  return value;
}

template <typename T>
T bounded(const YAML::Node& node, const std::string& what) {
  const std::uint64_t value = number(node, what);
  // number never returns a negative value, so only the upper bound is checked: 300 is refused for
  // a uint8_t, and int32_t accepts 0 through 2147483647.
  if (value > std::numeric_limits<T>::max()) {
    throw DescriptionError(fmt::format("{}: {} is too large", what, value));
  }
  return static_cast<T>(value);
}

// A byte count, optionally with a binary suffix: "1GiB", "512MiB", "4096".
std::uint64_t byte_size(const YAML::Node& node, const std::string& what) {
  std::string text = scalar(node, what);
  static const std::pair<const char*, int> kSuffixes[] = {
      {"KiB", 10}, {"MiB", 20}, {"GiB", 30}, {"TiB", 40}};
  for (const auto& [suffix, shift] : kSuffixes) {
    // The length test keeps at least one character before the suffix; a bare "KiB" matches no
    // suffix and is then refused by number.
    if (text.size() > 3 && text.ends_with(suffix)) {
      const auto base = number(YAML::Node(text.substr(0, text.size() - 3)), what);
      // A base whose shift would lose high bits is refused: "1GiB" gives 1 << 30 = 1073741824,
      // while a TiB base above 16777215 is too large.
      if (base > (~std::uint64_t{0} >> shift)) throw DescriptionError(what + " is too large");
      return base << shift;
    }
  }
  // Without a suffix the node itself must be a plain number, so "4096" is 4096 bytes.
  return number(node, what);
}

std::string text_or(const YAML::Node& node, const char* key, std::string fallback) {
  // A key that is present but not a scalar is an error, not a fallback.
  return node[key] ? scalar(node[key], key) : std::move(fallback);
}

bool flag(const YAML::Node& node, const std::string& what) {
  try {
    return node.as<bool>();
  } catch (const YAML::Exception&) {
    throw DescriptionError(what + " must be true or false");
  }
}

std::vector<std::uint8_t> hex_bytes(const std::string& text, const std::string& what) {
  std::string digits;
  for (char c : text) {
    // Separators are skipped, so "0a:1B-2c" gives bytes 0x0a, 0x1b and 0x2c; an empty text gives
    // no bytes.
    if (c == ':' || c == '-' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw DescriptionError(fmt::format("{}: '{}' is not hexadecimal", what, text));
    }
    digits.push_back(c);
  }
  if (digits.size() % 2 != 0) throw DescriptionError(what + ": odd number of hex digits");
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed_hex(const YAML::Node& node, const std::string& what) {
  const auto bytes = hex_bytes(scalar(node, what), what);
  // The byte count must match exactly: eui64 takes eight bytes and nguid sixteen.
  if (bytes.size() != N) throw DescriptionError(fmt::format("{} must be {} bytes", what, N));
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::uint32_t named_value(const YAML::Node& node, const std::string& what,
                          std::initializer_list<std::pair<const char*, std::uint32_t>> names) {
  const std::string text = scalar(node, what);
  for (const auto& [name, value] : names) {
    // Names match case-insensitively, so "T10" and "t10" both select kVendorId; text that names
    // nothing is read as a raw uint32 number.
    if (lower(text) == name) return value;
  }
  return bounded<std::uint32_t>(node, what);
}

std::vector<DiskIdentifier> identifiers(const YAML::Node& list, const std::string& owner) {
  std::vector<DiskIdentifier> out;
  // A missing list yields no identifiers.
  if (!list) return out;
  if (!list.IsSequence()) throw DescriptionError(owner + ": identifiers must be a list");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& node = list[i];
    const std::string what = fmt::format("{}: identifier {}", owner, i);
    if (!node["type"]) throw DescriptionError(what + " has no type");
    DiskIdentifier id;
    id.type = named_value(node["type"], what + " type",
                          {{"t10", storage::id_type::kVendorId},
                           {"eui64", storage::id_type::kEui64},
                           {"naa", storage::id_type::kFcphName},
                           {"name", storage::id_type::kScsiNameString}});
    // When both ascii and hex are given, ascii wins; the default code set follows the form chosen,
    // and an explicit code_set overrides it.
    if (node["ascii"]) {
      const auto text = scalar(node["ascii"], what);
      id.bytes.assign(text.begin(), text.end());
      id.code_set = storage::id_code_set::kAscii;
    } else if (node["hex"]) {
      id.bytes = hex_bytes(scalar(node["hex"], what), what);
      id.code_set = storage::id_code_set::kBinary;
    } else {
      throw DescriptionError(what + " needs 'ascii' or 'hex'");
    }
    if (node["code_set"]) {
      id.code_set = named_value(node["code_set"], what + " code_set",
                                {{"binary", storage::id_code_set::kBinary},
                                 {"ascii", storage::id_code_set::kAscii},
                                 {"utf8", storage::id_code_set::kUtf8}});
    }
    if (node["association"]) {
      id.association = named_value(node["association"], what + " association",
                                   {{"device", storage::id_association::kDevice},
                                    {"port", storage::id_association::kPort},
                                    {"target", storage::id_association::kTarget}});
    }
    // Payloads longer than 65519 bytes (0xFFFF - 16) are refused.
    if (id.bytes.size() > 0xFFFF - 16) throw DescriptionError(what + " is too long");
    out.push_back(std::move(id));
  }
  return out;
}

NvmeNamespaceConfig parse_namespace(const YAML::Node& node, const std::string& owner) {
  NvmeNamespaceConfig ns;
  const std::string what = owner;
  // nsid is read before the name is built, so messages name the namespace by its id.
  if (node["nsid"]) ns.nsid = bounded<std::uint32_t>(node["nsid"], what + " nsid");
  const std::string name = fmt::format("{} namespace {}", owner, ns.nsid);
  // Zero is refused whether it was given or left at the config's default.
  if (ns.nsid == 0) throw DescriptionError(name + ": nsid 0 is not a namespace");
  if (node["lba_formats"]) {
    for (const auto& f : node["lba_formats"]) {
      os::nvme::LbaFormat format{};
      format.lbads = bounded<std::uint8_t>(f["lbads"], name + " lbads");
      if (f["ms"]) format.ms = bounded<std::uint16_t>(f["ms"], name + " ms");
      ns.lba_formats.push_back(format);
    }
  } else {
    os::nvme::LbaFormat format{};
    // Without lba_formats the namespace gets a single format, with lbads from the map or 9, that
    // is 512-byte blocks.
    format.lbads = node["lbads"] ? bounded<std::uint8_t>(node["lbads"], name + " lbads") : 9;
    ns.lba_formats.push_back(format);
  }
  // At most sixteen formats, the number a four-bit format index taken from flbas can address.
  if (ns.lba_formats.empty() || ns.lba_formats.size() > 16) {
    throw DescriptionError(name + ": one to sixteen LBA formats");
  }
  if (node["flbas"]) ns.flbas = bounded<std::uint8_t>(node["flbas"], name + " flbas");
  // nsze takes precedence over size. size is divided by block_size() and any remainder is dropped,
  // so "1GiB" with 4096-byte blocks gives 262144 blocks.
  if (node["nsze"]) {
    ns.nsze = number(node["nsze"], name + " nsze");
  } else if (node["size"]) {
    const std::uint32_t block = ns.block_size();
    if (block == 0) throw DescriptionError(name + ": give nsze for an unusable LBA format");
    ns.nsze = byte_size(node["size"], name + " size") / block;
  } else {
    throw DescriptionError(name + " needs a size or nsze");
  }
  if (node["dlfeat"]) ns.dlfeat = bounded<std::uint8_t>(node["dlfeat"], name + " dlfeat");
  if (node["eui64"]) ns.eui64 = fixed_hex<8>(node["eui64"], name + " eui64");
  if (node["nguid"]) ns.nguid = fixed_hex<16>(node["nguid"], name + " nguid");
  ns.identifiers = identifiers(node["identifiers"], name);
  // An empty disk_path is filled in later by parse_nvme_controller from the disk instance id.
  ns.disk_path = text_or(node, "disk_path", "");
  if (node["disk_number"]) ns.disk_number = bounded<std::int32_t>(node["disk_number"], name + " disk_number");
  return ns;
}

void set_u128(std::uint8_t (&field)[16], std::uint64_t value) {
  // All sixteen bytes are cleared, then the 64-bit value is copied into the first eight in host
  // byte order; the upper eight stay zero.
  std::memset(field, 0, sizeof(field));
  std::memcpy(field, &value, sizeof(value));
}

os::nvme::SmartLog parse_smart(const YAML::Node& node, const std::string& owner) {
  os::nvme::SmartLog log{};
  // The temperature defaults to 310 kelvin and the spare values to 100 and 10, even when the smart
  // node is missing.
  const std::uint16_t kelvin =
      node && node["temperature"] ? bounded<std::uint16_t>(node["temperature"], owner + " temperature") : 310;
  // The value is copied in host byte order into the two-byte field.
  std::memcpy(log.temperature, &kelvin, sizeof(kelvin));
  log.available_spare = 100;
  log.available_spare_threshold = 10;
  if (!node) return log;
  if (node["critical_warning"]) log.critical_warning = bounded<std::uint8_t>(node["critical_warning"], owner);
  if (node["available_spare"]) log.available_spare = bounded<std::uint8_t>(node["available_spare"], owner);
  if (node["spare_threshold"]) log.available_spare_threshold = bounded<std::uint8_t>(node["spare_threshold"], owner);
  if (node["percentage_used"]) log.percentage_used = bounded<std::uint8_t>(node["percentage_used"], owner);
  // Each key writes its counter through a pointer to a 16-byte field, so one loop covers all six
  // counters.
  const std::pair<const char*, std::uint8_t(*)[16]> counters[] = {
      {"data_units_read", &log.data_units_read},   {"data_units_written", &log.data_units_written},
      {"power_cycles", &log.power_cycles},         {"power_on_hours", &log.power_on_hours},
      {"unsafe_shutdowns", &log.unsafe_shutdowns}, {"media_errors", &log.media_errors},
  };
  for (const auto& [key, field] : counters) {
    if (node[key]) set_u128(*field, number(node[key], owner + " " + key));
  }
  return log;
}

std::uint64_t pci_address(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  const auto address = parse_bdf(text);
  // parse_bdf returns the packed address; parse_nvme_controller later takes the device and
  // function from its low bytes.
  if (!address) throw DescriptionError(fmt::format("{}: '{}' is not a PCI address (dddd:bb:dd.f)", what, text));
  return *address;
}

}  // namespace

NvmeControllerConfig parse_nvme_controller(const YAML::Node& node, std::size_t index) {
  if (!node.IsMap()) throw DescriptionError(fmt::format("nvme_controllers[{}] must be a map", index));
  NvmeControllerConfig c;
  // The id defaults to "nvme" plus the index, for example "nvme2". It names the controller in
  // every later message and seeds its hashes.
  c.id = text_or(node, "id", fmt::format("nvme{}", index));
  const std::string what = "nvme controller " + c.id;
  if (!node["pci_address"]) throw DescriptionError(what + " needs a pci_address");
  c.pci_address = pci_address(node["pci_address"], what + " pci_address");
  if (node["slot_address"]) c.slot_address = pci_address(node["slot_address"], what + " slot_address");
  if (node["numa_node"]) c.numa_node = bounded<std::uint16_t>(node["numa_node"], what + " numa_node");
  c.driver = text_or(node, "driver", kInboxNvmeDriver);
  // Only the inbox and product drivers are accepted; the NVMe link compares this name against the
  // product driver.
  if (c.driver != kInboxNvmeDriver && c.driver != kProductNvmeDriver) {
    throw DescriptionError(fmt::format("{}: driver is '{}' or '{}'", what, kInboxNvmeDriver, kProductNvmeDriver));
  }
  // The defaults are given as YAML text, so they pass through the same bounded parsing as a
  // configured value.
  c.vendor_id = bounded<std::uint16_t>(node["vendor_id"] ? node["vendor_id"] : YAML::Node("0x1e5a"), what + " vendor_id");
  c.device_id = bounded<std::uint16_t>(node["device_id"] ? node["device_id"] : YAML::Node("0x5001"), what + " device_id");
  // The subsystem vendor defaults to the vendor id.
  c.subsystem_vendor_id = node["subsystem_vendor_id"]
                              ? bounded<std::uint16_t>(node["subsystem_vendor_id"], what)
                              : c.vendor_id;
  if (node["subsystem_id"]) c.subsystem_id = bounded<std::uint16_t>(node["subsystem_id"], what);
  c.serial = text_or(node, "serial", "");
  c.model = text_or(node, "model", "");
  c.firmware = text_or(node, "firmware", "");
  // Serial may take up to 20 bytes, model 40 and firmware 8; subnqn is checked next against 256.
  if (c.serial.size() > 20 || c.model.size() > 40 || c.firmware.size() > 8) {
    throw DescriptionError(what + ": serial, model and firmware fit 20, 40 and 8 bytes");
  }
  c.subnqn = text_or(node, "subnqn", "");
  if (c.subnqn.size() > 256) throw DescriptionError(what + ": subnqn fits 256 bytes");
  if (node["version"]) c.version = bounded<std::uint32_t>(node["version"], what + " version");
  if (node["mdts"]) c.mdts = bounded<std::uint8_t>(node["mdts"], what + " mdts");
  if (node["cntlid"]) c.cntlid = bounded<std::uint16_t>(node["cntlid"], what + " cntlid");
  if (node["oacs"]) c.oacs = bounded<std::uint16_t>(node["oacs"], what + " oacs");
  if (node["oncs"]) c.oncs = bounded<std::uint16_t>(node["oncs"], what + " oncs");
  if (node["vwc"]) c.vwc = bounded<std::uint8_t>(node["vwc"], what + " vwc");
  if (node["write_cache"]) c.write_cache_enabled = flag(node["write_cache"], what + " write_cache");
  if (node["io_queues"]) c.io_queues = bounded<std::uint32_t>(node["io_queues"], what + " io_queues");
  if (node["max_queue_entries"]) c.max_queue_entries = bounded<std::uint32_t>(node["max_queue_entries"], what);
  if (node["mpsmin"]) c.mpsmin = bounded<std::uint16_t>(node["mpsmin"], what + " mpsmin");
  if (node["doorbell_stride"]) c.doorbell_stride = bounded<std::uint16_t>(node["doorbell_stride"], what);
  if (node["timeout_ms"]) c.timeout_ms = bounded<std::uint32_t>(node["timeout_ms"], what + " timeout_ms");
  c.smart = parse_smart(node["smart"], what + " smart");
  if (node["namespaces"]) {
    if (!node["namespaces"].IsSequence()) throw DescriptionError(what + ": namespaces must be a list");
    for (const auto& ns : node["namespaces"]) c.namespaces.push_back(parse_namespace(ns, what));
  }

  const auto hash = stable_hash(c.id);
  // The device is read from bits 8 to 15 and the function from bits 0 to 7 of the packed address.
  const unsigned device = (c.pci_address >> 8) & 0xFF, function = c.pci_address & 0xFF;
  // The last two fields are device * 8 + function and the slot's device, each as two hex digits:
  // device 3 with function 1 gives "19".
  c.instance_id = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_00\\4&{:08X}&0&{:02X}{:02X}",
                              c.vendor_id, c.device_id, c.subsystem_id, c.subsystem_vendor_id, hash,
                              device * 8 + function, (c.slot_address >> 8) & 0xFF);
  // The slot's instance id is hashed from "slot" plus the id, so its hash differs from the
  // controller's even though both come from the same id.
  c.slot_instance_id = fmt::format("PCI\\VEN_1E5A&DEV_0B00&SUBSYS_00000000&REV_00\\3&{:08X}&0&{:02X}",
                                   stable_hash("slot" + c.id),
                                   ((c.slot_address >> 8) & 0xFF) * 8 + (c.slot_address & 0xFF));
  c.port_path = text_or(node, "port_path", interface_path(c.instance_id, kStoragePortInterfaceClass));
  for (auto& ns : c.namespaces) {
    // The last field is nsid - 1 in six hex digits, so namespace 1 gives 000000; parse_namespace
    // refuses nsid 0, which keeps this from wrapping.
    ns.disk_instance_id =
        fmt::format("SCSI\\DISK&VEN_NVME&PROD_{}\\5&{:08X}&0&{:06X}", upper(id_token(trim_trailing_blanks(c.model), 16)),
                    hash, ns.nsid - 1);
    if (ns.disk_path.empty()) ns.disk_path = interface_path(ns.disk_instance_id, kDiskInterfaceClass);
  }
  return c;
}

DiskConfig parse_scsi_disk(const YAML::Node& node, std::size_t index) {
  if (!node.IsMap()) throw DescriptionError(fmt::format("scsi_disks[{}] must be a map", index));
  DiskConfig d;
  d.id = text_or(node, "id", fmt::format("scsi{}", index));
  const std::string what = "scsi disk " + d.id;
  // Unset vendor, product and revision take these defaults, and every disk from this parser
  // reports the SAS bus type.
  d.vendor = text_or(node, "vendor", "SIMSTOR");
  d.product = text_or(node, "product", "Virtual Disk");
  d.revision = text_or(node, "revision", "1.0");
  d.serial = text_or(node, "serial", "");
  d.bus_type = storage::kBusTypeSas;
  if (!node["size"]) throw DescriptionError(what + " needs a size");
  d.size = byte_size(node["size"], what + " size");
  if (node["sector_size"]) d.sector_size = bounded<std::uint32_t>(node["sector_size"], what + " sector_size");
  // Only 512 and 4096 are accepted, and the size must divide evenly: "1GiB" with 4096 gives 262144
  // sectors, while 1000 bytes is refused.
  if (d.sector_size != 512 && d.sector_size != 4096) throw DescriptionError(what + ": sector_size is 512 or 4096");
  if (d.size % d.sector_size != 0) throw DescriptionError(what + ": size is not a whole number of sectors");
  if (node["disk_number"]) d.disk_number = bounded<std::int32_t>(node["disk_number"], what + " disk_number");
  if (node["numa_node"]) d.numa_node = bounded<std::uint16_t>(node["numa_node"], what + " numa_node");
  if (node["trim"]) d.supports_trim = flag(node["trim"], what + " trim");
  d.identifiers = identifiers(node["identifiers"], what);
  // With the defaults, the friendly name is "SIMSTOR Virtual Disk SCSI Disk Device".
  d.friendly_name = text_or(node, "friendly_name",
                            trim_trailing_blanks(d.vendor) + " " + trim_trailing_blanks(d.product) + " SCSI Disk Device");
  // The last field is the list index times 0x100 in six hex digits: the disk at index 2 gets
  // 000200.
  d.instance_id = fmt::format("SCSI\\DISK&VEN_{}&PROD_{}\\4&{:08X}&0&{:06X}",
                              upper(id_token(d.vendor, 8)), upper(id_token(d.product, 16)),
                              stable_hash(d.id), index * 0x100);
  d.interface_path = text_or(node, "path", interface_path(d.instance_id, kDiskInterfaceClass));
  return d;
}

VolumeConfig parse_volume(const YAML::Node& node, std::size_t index) {
  if (!node.IsMap()) throw DescriptionError(fmt::format("volumes[{}] must be a map", index));
  VolumeConfig v;
  const std::string what = fmt::format("volume {}", index);
  if (!node["guid"]) throw DescriptionError(what + " needs a guid");
  const auto guid = os::parse_guid(scalar(node["guid"], what + " guid"));
  if (!guid) throw DescriptionError(what + ": guid is not a GUID");
  // The volume name is "\\?\Volume" followed by the GUID's string form in lower case.
  v.name = "\\\\?\\Volume" + lower(os::guid_to_string(*guid));
  if (node["mount_points"]) {
    for (const auto& mp : node["mount_points"]) {
      std::string text = scalar(mp, what + " mount point");
      // Mount points always end in a backslash: "D:" becomes "D:\", and an empty text becomes "\".
      if (text.empty() || text.back() != '\\') text.push_back('\\');
      v.mount_points.push_back(text);
    }
  }
  // At least one extent is required.
  if (!node["extents"] || !node["extents"].IsSequence() || node["extents"].size() == 0) {
    throw DescriptionError(what + " needs extents");
  }
  for (const auto& e : node["extents"]) {
    VolumeConfig::Extent extent;
    extent.disk = scalar(e["disk"], what + " extent disk");
    // The offset is optional; the length goes through byte_size, so it may use a suffix such as
    // "512MiB".
    if (e["offset"]) extent.offset = byte_size(e["offset"], what + " extent offset");
    extent.length = byte_size(e["length"], what + " extent length");
    v.extents.push_back(extent);
  }
  return v;
}

}  // namespace vorna::sim
