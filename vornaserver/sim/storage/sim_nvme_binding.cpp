#include "vornaserver/sim/storage/sim_nvme_binding.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

#include "vornaserver/sim/base/sim_text.h"
#include "vornaserver/sim/opal/sim_opal_drive.h"

namespace vorna::sim {
namespace {

std::string padded(const std::string& text, std::size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

// Internal I/O of the driver reaches namespace 1's bytes.
class NamespaceStorage final : public ControllerStorage {
 public:
  explicit NamespaceStorage(std::shared_ptr<SparseBacking> backing) : backing_(std::move(backing)) {}
  DWord read(std::uint64_t offset, std::span<Byte> out) override {
    if (offset > backing_->size() || out.size() > backing_->size() - offset) {
      return os::err::kInvalidParameter;
    }
    return backing_->read(offset, out.data(), out.size());
  }
  DWord write(std::uint64_t offset, std::span<const Byte> data) override {
    if (offset > backing_->size() || data.size() > backing_->size() - offset) {
      return os::err::kInvalidParameter;
    }
    return backing_->write(offset, data.data(), data.size());
  }
  DWord zero(std::uint64_t offset, std::uint64_t length) override {
    if (offset > backing_->size() || length > backing_->size() - offset) {
      return os::err::kInvalidParameter;
    }
    return backing_->zero(offset, length);
  }

 private:
  std::shared_ptr<SparseBacking> backing_;
};

SimController controller_entry(const SimNvmeController& controller, int queries_before_known) {
  const auto& c = controller.config();
  SimController entry;
  auto& id = entry.identity;
  // The register space: a window per PCI function, its doorbells 4096 bytes in.
  id.register_base = 0xF000000000ull | (c.pci_address << 14);
  const NvmeNamespaceConfig* first =
      c.namespaces.empty() ? nullptr : &c.namespaces.front();
  if (first != nullptr && first->block_size() != 0) {
    // The driver keeps the namespace's last 64 MiB back for the server's
    // metadata area (internal I/O reaches it); a smaller namespace keeps none.
    constexpr std::uint64_t kReservedTail = 64ull << 20;
    const std::uint64_t bytes = first->size_bytes();
    id.capacity_sectors = (bytes > kReservedTail ? bytes - kReservedTail : bytes) / 512;
    id.lba_shift = static_cast<std::uint16_t>(std::countr_zero(first->block_size()));
  }
  id.io_queues = c.io_queues;
  id.doorbell_stride = c.doorbell_stride;
  // The queue length as a power of two (1024 entries: 10).
  id.queue_length = static_cast<std::uint16_t>(
      std::bit_width(std::max<std::uint32_t>(c.max_queue_entries, 1)) - 1);
  // MDTS is a power of two of pages; 0 means no limit.
  id.max_transfer_pages =
      static_cast<std::uint16_t>(c.mdts == 0 || c.mdts >= 16 ? 0xFFFF : 1u << c.mdts);
  id.mpsmin = c.mpsmin;
  id.model = padded(c.model, 40);
  id.serial = padded(c.serial, 20);
  id.timeout_ms = c.timeout_ms;
  id.forces_doorbell_forwarding = c.forced_doorbell_forwarding ? 1 : 0;
  id.controller_value = c.member_param;
  entry.queries_before_known = queries_before_known;
  if (auto backing = controller.namespace_backing(first ? first->nsid : 1)) {
    entry.storage = std::make_shared<NamespaceStorage>(std::move(backing));
  }
  entry.security = controller.opal();
  return entry;
}

// Whether the driver took up a controller it did not hold before.
bool follow(SimKernelDriver& driver, const std::shared_ptr<SimNvmeController>& controller,
            int queries_before_known) {
  const std::string nqn = reported_nqn(controller->config());
  const bool product = !controller->on_inbox_driver();
  bool taken = false;
  driver.with_state([&](DriverState& state) {
    auto it = state.controllers.find(nqn);
    const bool held = it != state.controllers.end();
    if (held) {
      if (it->second.instance) {
        state.ids.release(*it->second.instance, InstanceIds::Owner::kController);
        state.security.erase(*it->second.instance);
      }
      state.controllers.erase(it);
    }
    if (!product) return;
    auto entry = controller_entry(*controller, queries_before_known);
    // Its doorbells are mapped through the driver, so its register space is driver memory.
    if (state.dma) state.dma->attach_register_space(entry.identity.register_base);
    state.controllers.emplace(nqn, std::move(entry));
    taken = !held;
  });
  return taken;
}

}  // namespace

std::string reported_nqn(const NvmeControllerConfig& config) {
  const std::string subnqn = trim_trailing_blanks(config.subnqn);
  if (!subnqn.empty() && config.version != 0) return subnqn;
  std::string nqn = fmt::format("nqn.2014.08.org.nvmexpress:{:04x}{:04x}", config.vendor_id,
                                config.subsystem_vendor_id);
  nqn += padded(config.serial, 20) + padded(config.model, 40);
  return trim_trailing_blanks(nqn.substr(0, nqn.find('\0')));
}

void link_nvme_binding(SimStorage& storage, SimKernelDriver& driver,
                       std::function<void(const std::string& nqn)> came) {
  for (const auto& controller : storage.nvme_controllers()) {
    if (!controller->on_inbox_driver()) follow(driver, controller, 0);
  }
  const int discovery = driver.options().discovery_queries;
  storage.set_binding_listener(
      [&driver, discovery, came = std::move(came)](const std::shared_ptr<SimNvmeController>& c) {
        // Outside the driver's state: the event goes out on the machine's
        // own thread, to a server that may be waiting on this very bind.
        if (follow(driver, c, discovery) && c->present() && came) came(reported_nqn(c->config()));
      });
}

}  // namespace vorna::sim
