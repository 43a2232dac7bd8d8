/*
 * Makes the simulated kernel driver able to find the machine's NVMe controllers by NQN.
 * link_nvme_controllers installs a find_controller function in the driver state that scans the
 * given controllers. For one that matches and is bound to the product driver, it builds a
 * SimController from three parts: controller_identity, a NamespaceStorage over namespace 1's
 * sparse backing, and an attached check that keeps only a weak reference.
 */
#include "vornaserver/sim/sim_driver_nvme_link.h"

#include "vornaserver/sim/sim_backing.h"

namespace vorna::sim {
namespace {

constexpr std::uint64_t kSectorSize = 512;
// Register spaces live at a fake physical address derived from the function.
constexpr std::uint64_t kRegisterWindow = 0xE0000000ull << 8;

bool bound_to_driver(const SimNvmeController& c) {
  // A controller counts as bound only while it is present and assigned the product driver; both
  // the lookup and the later attached check go through this test.
  return c.present() && c.driver() == kProductNvmeDriver;
}

// Internal I/O on the controller's first namespace.
class NamespaceStorage final : public ControllerStorage {
 public:
  explicit NamespaceStorage(std::shared_ptr<SparseBacking> backing) : backing_(std::move(backing)) {}
  DWord read(std::uint64_t offset, std::span<Byte> out) override {
    return backing_->read(offset, out.data(), out.size());
  }
  DWord write(std::uint64_t offset, std::span<const Byte> data) override {
    return backing_->write(offset, data.data(), data.size());
  }

 private:
  std::shared_ptr<SparseBacking> backing_;
};

}  // namespace

driver::ControllerRecord controller_identity(const SimNvmeController& controller) {
  const auto& config = controller.config();
  driver::ControllerRecord r;
  // Shifting the packed PCI address left by 16 gives each controller its own register base inside
  // the window, so distinct addresses never share one.
  r.register_base = kRegisterWindow + (config.pci_address << 16);
  r.io_queues = config.io_queues;
  r.doorbell_stride = config.doorbell_stride;
  r.queue_length = static_cast<std::uint16_t>(config.max_queue_entries);
  // mdts is a power-of-two exponent: mdts 5 gives 1 << 5 = 32 pages.
  r.max_transfer_pages = static_cast<std::uint16_t>(1u << config.mdts);
  r.mpsmin = config.mpsmin;
  r.nqn = config.subnqn;
  r.model = config.model;
  r.serial = config.serial;
  r.timeout_ms = config.timeout_ms;
  if (!config.namespaces.empty()) {
    const auto& ns = config.namespaces.front();
    // The low four bits of flbas pick the LBA format; an index past the namespace's list falls
    // back to lbads 9, that is 512-byte blocks.
    const std::uint8_t index = ns.flbas & 0xF;
    const std::uint8_t lbads = index < ns.lba_formats.size() ? ns.lba_formats[index].lbads : 9;
    r.lba_shift = lbads;
    // Capacity is counted in 512-byte sectors whatever the block size: nsze 1000 with lbads 12
    // gives (1000 << 12) / 512 = 8000.
    r.capacity_sectors = (ns.nsze << lbads) / kSectorSize;
  }
  return r;
}

void link_nvme_controllers(SimKernelDriver& driver,
                           std::vector<std::shared_ptr<SimNvmeController>> controllers) {
  driver.with_state([&](DriverState& state) {
    state.find_controller = [controllers = std::move(controllers)](
                                const std::string& nqn) -> std::optional<SimController> {
      for (const auto& c : controllers) {
        // An empty subnqn never matches, so a controller without one stays invisible even to a
        // query for the empty NQN.
        if (c->config().subnqn.empty() || c->config().subnqn != nqn || !bound_to_driver(*c)) continue;
        SimController known;
        known.identity = controller_identity(*c);
        known.queries_before_known = kQueriesBeforeKnown;
        if (const auto backing = c->namespace_backing(1)) {
          known.storage = std::make_shared<NamespaceStorage>(backing);
        }
        // The closure stored in the SimController holds a weak pointer, so it does not own the
        // controller; the check turns false once the controller is gone or no longer bound.
        std::weak_ptr<SimNvmeController> weak = c;
        known.attached = [weak] {
          const auto live = weak.lock();
          return live && bound_to_driver(*live);
        };
        return known;
      }
      return std::nullopt;
    };
  });
}

}  // namespace vorna::sim
