// How the storage devices appear in the simulated device tree: the slot
// bridge, NVMe controller and namespace disks of each controller, and the
// SCSI disks behind one adapter; and what binding a controller to another
// driver changes there.
#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "vornaserver/platform/os/device_tree.h"
#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sim/storage/sim_storage.h"

namespace vorna::sim {

namespace {

// Setup classes of the host (public values of its SDK).
constexpr os::Guid kDiskDriveClass{0x4D36E967, 0xE325, 0x11CE,
                                   {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr os::Guid kScsiAdapterClass{0x4D36E97B, 0xE325, 0x11CE,
                                     {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr os::Guid kSystemClass{0x4D36E97D, 0xE325, 0x11CE,
                                {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

// All SCSI disks without a controller hang under this one fixed adapter instance.
constexpr const char* kScsiAdapterInstance =
    "PCI\\VEN_1E5A&DEV_5A00&SUBSYS_00001E5A&REV_00\\3&2411E6FE&0&08";

// The location text the PCI bus driver gives a function.
std::string pci_location(std::uint64_t packed) {
  // The packed value holds the domain from bit 24 up, then the bus, device and function bytes.
  // 0x010000 gives "PCI bus 1, device 0, function 0", and 0x1000300 gives "PCI segment 1 bus 0,
  // device 3, function 0".
  const auto domain = packed >> 24 & 0x1FFFF, bus = packed >> 16 & 0xFF,
             device = packed >> 8 & 0xFF, function = packed & 0xFF;
  if (domain == 0) return fmt::format("PCI bus {}, device {}, function {}", bus, device, function);
  return fmt::format("PCI segment {} bus {}, device {}, function {}", domain, bus, device, function);
}

// The interface's open callback holds a shared_ptr to the disk, so the disk lives as long as the
// spec holding that callback. An open passes only the requested access.
SimDeviceSpec disk_spec(const std::shared_ptr<SimDisk>& disk, const std::string& parent) {
  const auto& c = disk->config();
  SimDeviceSpec spec;
  spec.instance_id = c.instance_id;
  spec.parent = parent;
  spec.setup_class = kDiskDriveClass;
  spec.present = disk->present();
  spec.properties[os::devpkey::kFriendlyName] = PropertyValue::string(c.friendly_name);
  spec.properties[os::devpkey::kDeviceDesc] = PropertyValue::string("Disk drive");
  spec.properties[os::devpkey::kDriverDesc] = PropertyValue::string("Disk drive");
  spec.properties[os::devpkey::kDriverInfPath] = PropertyValue::string("disk.inf");
  spec.properties[os::devpkey::kPdoName] = PropertyValue::string(c.pdo_name);
  spec.properties[os::devpkey::kNumaNode] = PropertyValue::uint32(c.numa_node);
  spec.interfaces.push_back({os::interface_class::kDisk, c.interface_path, true,
                             [disk](const OpenRequest& request, DWord*) { return disk->open(request.access); }});
  return spec;
}

}  // namespace

SimDriverSpec SimStorage::inbox_nvme_driver() const {
  std::lock_guard lock(mutex_);
  // The INF path is built from windows_directory_, which is read under mutex_.
  return {"Standard NVM Express Controller", windows_directory_ + "\\INF\\stornvme.inf",
          "Standard NVM Express Controller", "Windows", "Stornvme_Inst", {"PCI\\CC_010802"},
          false};
}

SimDriverSpec SimStorage::product_nvme_driver() const {
  std::lock_guard lock(mutex_);
  // Both drivers match the same compatible id, so either can be installed on a controller.
  return {"Vorna NVMe Controller", windows_directory_ + "\\INF\\oem7.inf", "Brindlemoor",
          "Brindlemoor", "VornaNvme_Inst", {"PCI\\CC_010802"}, false};
}

void SimStorage::attach(SimHandles& handles, SimDeviceTree& tree, SimDeviceEvents& events) {
  // Later registration, install and event methods use these pointers.
  tree_ = &tree;
  events_ = &events;
  handles.add_device_namespace(
      [this](const OpenRequest& request, DWord* error) { return open(request, error); });
  // SCSI disks are registered before the controllers.
  register_scsi_disks();
  for (const auto& c : nvme_controllers()) register_controller(c);
}

std::vector<std::shared_ptr<SimDisk>> SimStorage::disks_of(const SimNvmeController& controller) const {
  std::vector<std::shared_ptr<SimDisk>> out;
  std::lock_guard lock(mutex_);
  for (const auto& d : disks_) {
    // Disks are matched by pointer identity. SCSI disks have no controller, so they never match.
    if (d->controller().get() == &controller) out.push_back(d);
  }
  return out;
}

void SimStorage::register_scsi_disks() {
  bool adapter = false;
  for (const auto& d : disks()) {
    if (d->controller()) continue;
    // The adapter node is added only with the first SCSI disk, so a machine without SCSI disks has
    // no adapter.
    if (!adapter) {
      SimDeviceSpec spec;
      spec.instance_id = kScsiAdapterInstance;
      spec.setup_class = kScsiAdapterClass;
      spec.properties[os::devpkey::kDeviceDesc] = PropertyValue::string("Simulated SAS Controller");
      spec.properties[os::devpkey::kLocationInfo] = PropertyValue::string(pci_location(0x010000));
      tree_->add_device(std::move(spec));
      adapter = true;
    }
    tree_->add_device(disk_spec(d, kScsiAdapterInstance));
  }
}

void SimStorage::register_controller(const std::shared_ptr<SimNvmeController>& controller) {
  const auto& c = controller->config();
  // The slot's bridge; a description may have placed it in the tree already.
  if (!tree_->has_device(c.slot_instance_id)) {
    SimDeviceSpec slot;
    slot.instance_id = c.slot_instance_id;
    slot.setup_class = kSystemClass;
    slot.properties[os::devpkey::kDeviceDesc] = PropertyValue::string("PCI Express Root Port");
    slot.properties[os::devpkey::kLocationInfo] = PropertyValue::string(pci_location(c.slot_address));
    tree_->add_device(std::move(slot));
  }

  SimDeviceSpec spec;
  spec.instance_id = c.instance_id;
  spec.parent = c.slot_instance_id;
  spec.setup_class = kScsiAdapterClass;
  spec.present = controller->present();
  apply_driver_properties(spec, controller->on_inbox_driver() ? inbox_nvme_driver()
                                                            : product_nvme_driver());
  spec.properties[os::devpkey::kLocationInfo] = PropertyValue::string(pci_location(c.pci_address));
  spec.properties[os::devpkey::kPdoName] = PropertyValue::string(c.pdo_name);
  spec.properties[os::devpkey::kNumaNode] = PropertyValue::uint32(c.numa_node);
  spec.properties[os::devpkey::kHardwareIds] = PropertyValue::string_list(
      {fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_00", c.vendor_id,
                   c.device_id, c.subsystem_id, c.subsystem_vendor_id),
       fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}", c.vendor_id, c.device_id)});
  spec.properties[os::devpkey::kCompatibleIds] = PropertyValue::string_list({"PCI\\CC_010802"});
  spec.interfaces.push_back({os::interface_class::kStoragePort, c.port_path, true,
                             [controller](const OpenRequest&, DWord*) { return controller->open_port(); }});
  spec.compatible_drivers = {inbox_nvme_driver(), product_nvme_driver()};
  // The callback captures a raw this, so the tree must not run it after this SimStorage is gone.
  spec.on_install = [this, controller](const SimDriverSpec& driver) {
    return install_driver(controller, driver);
  };
  tree_->add_device(std::move(spec));
  // Under the product driver the namespace disks stay out of the tree until the inbox driver is
  // installed.
  if (controller->on_inbox_driver()) register_namespace_disks(controller);
}

void SimStorage::register_namespace_disks(const std::shared_ptr<SimNvmeController>& controller) {
  for (const auto& d : disks_of(*controller)) {
    tree_->add_device(disk_spec(d, controller->config().instance_id));
  }
}

void SimStorage::unregister_namespace_disks(const std::shared_ptr<SimNvmeController>& controller) {
  for (const auto& d : disks_of(*controller)) tree_->remove_device(d->config().instance_id);
}

// The inbox driver shows a disk per namespace; the product driver takes the
// controller over and shows none. The controller restarts either way, so its
// port interface leaves and comes back.
DWord SimStorage::install_driver(const std::shared_ptr<SimNvmeController>& controller,
                                 const SimDriverSpec& driver) {
  // Any INF other than stornvme.inf (in any letter case) counts as the product driver.
  const bool inbox = equal_ignoring_case(inf_file_name(driver), "stornvme.inf");
  const std::string wanted = inbox ? kInboxNvmeDriver : kProductNvmeDriver;
  const std::string& port = controller->config().port_path;
  const auto disks = disks_of(*controller);
  const bool was_inbox = controller->on_inbox_driver();

  // Disk interfaces leave before the disks leave the tree, and only present disks raise removal
  // events.
  if (was_inbox) {
    for (const auto& d : disks) {
      if (d->present()) post(SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kDisk, d->config().interface_path);
    }
    unregister_namespace_disks(controller);
  }
  // The port always leaves and comes back, even when the driver is installed again unchanged.
  post(SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kStoragePort, port);
  controller->set_driver(wanted);
  BindingListener listener;
  {
    std::lock_guard lock(mutex_);
    // The listener is copied under the lock and called outside it, so it may call
    // set_binding_listener.
    listener = binding_listener_;
  }
  if (listener) listener(controller);
  post(SimDeviceEvent::Kind::kInterfaceArrival, os::interface_class::kStoragePort, port);
  if (inbox) {
    register_namespace_disks(controller);
    // Reuses the list taken before the switch. It is the same set of disks, since disks_of does
    // not depend on the driver.
    for (const auto& d : disks) {
      if (d->present()) post(SimDeviceEvent::Kind::kInterfaceArrival, os::interface_class::kDisk, d->config().interface_path);
    }
  }
  return os::err::kSuccess;
}

std::shared_ptr<SimDisk> SimStorage::add_disk(DiskConfig config, const std::string& parent,
                                              const std::string& backing_name, std::string* error) {
  std::lock_guard lock(mutex_);
  // `error` is written on every failure, so callers must pass a non-null pointer.
  if (tree_ == nullptr) {
    *error = "the storage is not in a device tree";
    return nullptr;
  }
  std::set<std::int32_t> numbers;
  for (const auto& d : disks_) {
    if (d->id() == config.id) {
      *error = "disk " + config.id + " exists already";
      return nullptr;
    }
    numbers.insert(d->config().disk_number);
  }
  // Any number in `config` is replaced by the lowest number no current disk uses, for example 1
  // when disks hold 0 and 2.
  config.disk_number = 0;
  while (numbers.contains(config.disk_number)) ++config.disk_number;
  config.pdo_name = next_pdo_name();
  // The backing file is backing_name + ".img" in backing_dir_, sized to config.size.
  auto backing = std::make_shared<SparseBacking>(backing_dir_ / (backing_name + ".img"), config.size);
  auto disk = std::make_shared<SimDisk>(std::move(config), std::move(backing),
                                        std::make_shared<StorageFaults>());
  disk->set_log(log_);
  // When the tree refuses the device, the disk is not kept, and `error` holds the tree's message.
  if (!tree_->add_device(disk_spec(disk, parent), error)) return nullptr;
  disks_.push_back(disk);
  post(SimDeviceEvent::Kind::kInterfaceArrival, os::interface_class::kDisk,
       disk->config().interface_path);
  return disk;
}

bool SimStorage::remove_disk(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(disks_.begin(), disks_.end(), [&](const auto& d) { return d->id() == id; });
  if (it == disks_.end()) return false;
  const auto disk = *it;
  disks_.erase(it);
  // The disk is marked absent before it leaves the tree, so anyone still holding it sees it gone.
  disk->set_present(false);
  if (tree_ != nullptr) tree_->remove_device(disk->config().instance_id);
  post(SimDeviceEvent::Kind::kInterfaceRemoval, os::interface_class::kDisk,
       disk->config().interface_path);
  return true;
}

void SimStorage::set_binding_listener(BindingListener listener) {
  std::lock_guard lock(mutex_);
  binding_listener_ = std::move(listener);
}

// Marks a device present or gone in the tree and raises the events of its interfaces.
void SimStorage::show(const std::string& instance_id, bool present) {
  // Unknown ids are ignored. Controllers are searched before disks, and the first match raises one
  // interface event.
  if (!tree_->has_device(instance_id)) return;
  tree_->set_present(instance_id, present);
  for (const auto& c : nvme_controllers()) {
    if (c->config().instance_id == instance_id) {
      post(present ? SimDeviceEvent::Kind::kInterfaceArrival : SimDeviceEvent::Kind::kInterfaceRemoval,
           os::interface_class::kStoragePort, c->config().port_path);
      return;
    }
  }
  for (const auto& d : disks()) {
    if (d->config().instance_id == instance_id) {
      post(present ? SimDeviceEvent::Kind::kInterfaceArrival : SimDeviceEvent::Kind::kInterfaceRemoval,
           os::interface_class::kDisk, d->config().interface_path);
      return;
    }
  }
}

void SimStorage::post(SimDeviceEvent::Kind kind, const os::Guid& interface_class,
                      const std::string& path) {
  // Events are dropped until attach has set events_.
  if (events_ != nullptr) events_->post({kind, interface_class, path});
}

}  // namespace vorna::sim
