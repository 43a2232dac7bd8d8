// The simulated kernel driver: an adapter in the device tree ("Vorna Virtual
// NVMe Controller" with one storage-port interface) whose handle answers the
// miniport's service device control. It checks every envelope as strictly as
// the driver would (lengths, trailing zero, known code, the exact sizes of the
// request table) and fails anything else with error 87, then hands the record
// to the request's model. The models are a table: a later part of the machine
// replaces a request's model with a fuller one (set_model).
#pragma once

#include <yaml-cpp/yaml.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "vornaserver/platform/driver_requests.h"
#include "vornaserver/sim/base/description_values.h"
#include "vornaserver/sim/driver/sim_driver_state.h"
#include "vornaserver/sim/faults/faults.h"
#include "vornaserver/sim/windows/sim_object.h"

namespace vorna::sim {

class SimDeviceTree;
class SimPciBus;

// One well-formed request as its model sees it: the input record and the
// caller's output buffer (both of the sizes the request table asks for).
struct DriverRequest {
  DWord code = 0;
  std::span<const Byte> payload;
  std::span<Byte> output;

  template <class Record>
  Record record() const {
    return Record::decode(payload.first<Record::kSize>());
  }
  template <class Record>
  void answer(const Record& record) const {
    const auto bytes = record.encode();
    std::copy(bytes.begin(), bytes.end(), output.begin());
  }
};

struct DriverAnswer {
  DWord error = os::err::kSuccess;
  DWord transferred = 0;
  // A data transfer the model leaves to run once the driver's lock is
  // released: a real driver moves many requests' data at once, so the
  // simulation must not serialise them. Its answer is the request's.
  std::function<DriverAnswer()> transfer;

  static DriverAnswer ok(DWord transferred = 0) { return {os::err::kSuccess, transferred, {}}; }
  static DriverAnswer fail(DWord error) { return {error, 0, {}}; }
  static DriverAnswer later(std::function<DriverAnswer()> transfer) {
    return {os::err::kSuccess, 0, std::move(transfer)};
  }
};

// A request's model; runs under the driver's lock.
using RequestModel = std::function<DriverAnswer(DriverState& state, const DriverRequest& request)>;

// Errors the driver's models answer with beside 87.
namespace driver_error {
inline constexpr DWord kNotFound = os::err::kNotFound;             // no such object
inline constexpr DWord kExists = os::err::kAlreadyExists;          // the object exists already
inline constexpr DWord kBusy = 170;                                // ERROR_BUSY: still in use or exported
inline constexpr DWord kNoResources = 1450;                        // ERROR_NO_SYSTEM_RESOURCES
inline constexpr DWord kNotModelled = os::err::kNotSupported;      // nothing stands behind it
}  // namespace driver_error

struct KernelDriverOptions {
  std::string instance_id = "ROOT\\SCSIADAPTER\\0000";
  std::string description = "Vorna Virtual NVMe Controller";
  std::string interface_path =
      "\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  bool present = true;
  bool interface_active = true;
  std::string version = "1.2.6.164";
  std::uint32_t cpu_count = 16;
  bool pending = false;  // requests complete pending rather than at once
  // Queries a controller newly bound to the product driver answers as unknown
  // before the driver has taken it up.
  int discovery_queries = 2;
  DmaLayout dma;         // the DMA pools' nodes and sizes
  // Every virtual drive's namespace is exported over the fabric, so the
  // driver refuses to destroy one (170) until `clear kernel_driver`.
  bool export_virtual_drives = false;
  // How long a virtual drive's disk waits for the completion of a command it
  // put on its group's queue before the transfer fails (no engine serves it).
  // Well beyond the engine's own wait for a member that stopped answering
  // (2 s): a member pulled mid-command must cost the command that member,
  // to be read around, not the whole transfer.
  std::uint32_t vd_io_timeout_ms = 10000;
};

class SimKernelDriver : public std::enable_shared_from_this<SimKernelDriver> {
 public:
  // Reads the `kernel_driver:` section; nullopt when the machine has none.
  // What is wrong goes to `errors`.
  static std::optional<KernelDriverOptions> read_options(const YAML::Node& section,
                                                         DescriptionErrors& errors);
  // Registers the adapter in `devices` and installs the request models.
  static std::shared_ptr<SimKernelDriver> create(const KernelDriverOptions& options,
                                                 SimDeviceTree& devices, SimPciBus& pci,
                                                 std::string* error);

  // The device control a handle on the adapter's interface receives.
  IoResult control(DWord control_code, const void* in, DWord in_size, void* out, DWord out_size);

  // Replaces the model of one request code.
  void set_model(DWord code, RequestModel model);
  // Runs `f(state)` under the driver's lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(mutex_);
    const ChangeCount changed(state_changes_);
    return f(state_);
  }
  // Runs `f(state, changes)` under the driver's lock, for a look that changes
  // nothing; `changes` is state_changes() as of the look.
  template <class F>
  auto look_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const DriverState&>(state_), state_changes_.load(std::memory_order_relaxed));
  }
  // Grows whenever the state may have changed (any request handled, any
  // with_state): a part that keeps what it saw looks again only then.
  std::uint64_t state_changes() const { return state_changes_.load(std::memory_order_acquire); }

  // --- fault injection ---
  // Well-formed requests, by request code, that a fault is due on fail with its error.
  Faults<DWord, DWord>& faults() { return faults_; }
  // Destroys of live virtual drives that find the namespace exported: refused
  // with the armed error, the drive and its disk kept.
  Faults<NamespaceCall, DWord>& namespace_faults() { return state_.namespace_faults; }
  // Requests complete pending (ERROR_IO_PENDING, then through the wait).
  void set_pending(bool pending);
  // The adapter leaves (or returns to) the device tree's present devices;
  // requests on open handles fail with 1167 while it is away.
  void set_present(bool present);
  void set_interface_active(bool active);

  // --- what tests read ---
  // The raw input buffers of the last requests (envelopes), oldest first.
  std::vector<std::vector<Byte>> received() const;
  // Well-formed requests of `code` answered so far.
  int handled(DWord code) const;
  const KernelDriverOptions& options() const { return options_; }

 private:
  SimKernelDriver(KernelDriverOptions options, SimDeviceTree& devices, SimPciBus& pci);

  // Counts one change as it leaves a turn under the lock.
  struct ChangeCount {
    explicit ChangeCount(std::atomic<std::uint64_t>& count) : count_(count) {}
    ~ChangeCount() { count_.fetch_add(1, std::memory_order_release); }
    ChangeCount(const ChangeCount&) = delete;
    ChangeCount& operator=(const ChangeCount&) = delete;
    std::atomic<std::uint64_t>& count_;
  };

  mutable std::mutex mutex_;
  std::atomic<std::uint64_t> state_changes_{0};
  KernelDriverOptions options_;
  SimDeviceTree& devices_;
  DriverState state_;
  std::map<DWord, RequestModel> models_;
  Faults<DWord, DWord> faults_;
  std::map<DWord, int> handled_;
  std::deque<std::vector<Byte>> received_;
  bool present_ = true;
};

// The request models, by area; each installs its requests on `driver`.
void install_member_models(SimKernelDriver& driver);
void install_nvme_models(SimKernelDriver& driver);
void install_group_models(SimKernelDriver& driver);
void install_system_models(SimKernelDriver& driver);
void install_memory_models(SimKernelDriver& driver);
void install_dma_models(SimKernelDriver& driver);
void install_io_models(SimKernelDriver& driver);

}  // namespace vorna::sim
