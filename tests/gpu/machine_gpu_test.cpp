// The machine description's gpu section gives the simulated machine its GPU.
#include <gtest/gtest.h>

#include "tests/support/sim_fixture.h"
#include "vornaserver/gpu/rt/gpu_api.h"
#include "vornaserver/gpu/rt/uuid_text.h"
#include "vornaserver/sim/machine/machine_description.h"

namespace vorna {
namespace {

using namespace gpu_rt;

// Adds nothing to test::SimMachineTest; the cases use its installed(), api(), machine() and
// use_machine().
class MachineGpu : public test::SimMachineTest {};

// No use_machine call here, so the values checked are those of the fixture's default machine.
TEST_F(MachineGpu, TheDefaultMachineHasOneGpuOfComputeCapabilitySevenFive) {
  ASSERT_TRUE(installed());
  DeviceProperties props;
  ASSERT_EQ(api().get_device_properties(&props, 0), err::kSuccess);
  EXPECT_EQ(props.major, 7);
  EXPECT_EQ(props.minor, 5);
  EXPECT_EQ(props.pci_bus_id, 0x65);
  EXPECT_EQ(gpu_uuid_text(props.uuid), "GPU-5b3f1c2a-8d4e-4f6a-9b1c-2d3e4f5a6b7c");
  // Compared by address: the API the fixture hands out is the machine's own GPU object, so calls
  // through api() act on the state machine().gpu() exposes.
  EXPECT_EQ(&api(), static_cast<GpuApi*>(&machine().gpu()));
}

TEST_F(MachineGpu, TheSectionSetsTheProperties) {
  // Replaces the default machine with this description before any GPU call, so the properties
  // below come from this text.
  use_machine(R"(
gpu:
  compute_capability: '8.6'
  multiprocessors: 8
  driver_version: 11039
  uuid: 'GPU-00112233-4455-6677-8899-aabbccddeeff'
  pci: '0001:3b:1f.0'
  p2p_tokens: false
)");
  DeviceProperties props;
  ASSERT_EQ(api().get_device_properties(&props, 0), err::kSuccess);
  EXPECT_EQ(props.major, 8);
  EXPECT_EQ(props.minor, 6);
  EXPECT_EQ(props.multi_processor_count, 8);
  // The pci text '0001:3b:1f.0' is read as hex domain:bus:device.function, giving domain 1, bus
  // 0x3b and device 0x1f; the function is not checked.
  EXPECT_EQ(props.pci_domain_id, 1);
  EXPECT_EQ(props.pci_bus_id, 0x3b);
  EXPECT_EQ(props.pci_device_id, 0x1f);
  EXPECT_EQ(gpu_uuid_text(props.uuid), "GPU-00112233-4455-6677-8899-aabbccddeeff");
  int version = 0;
  ASSERT_EQ(api().driver_get_version(&version), err::kSuccess);
  EXPECT_EQ(version, 11039);
  // p2p_tokens has no device property, so it is read back from the GPU's stored config.
  EXPECT_FALSE(machine().gpu().config().p2p_tokens);
}

TEST_F(MachineGpu, AMachineWithoutTheSectionHasNoGpu) {
  // A description with only a windows section: device 0 then reports kNoDevice rather than a
  // default GPU.
  use_machine("windows:\n  program_files: 'C:\\Program Files'\n");
  EXPECT_EQ(api().set_device(0), err::kNoDevice);
}

// A plain test with no fixture, so each text goes through parse and create directly and the
// failure of create can be seen.
TEST(MachineGpuSection, MalformedValuesAreRefused) {
  const char* cases[] = {
      "gpu:\n  uuid: 'GPU-1234'\n",
      "gpu:\n  pci: '65:00'\n",
      "gpu:\n  compute_capability: 'seven'\n",
      "gpu:\n  multiprocessors: many\n",
  };
  for (const char* yaml : cases) {
    test::TempDir root;
    std::string error;
    auto description = sim::MachineDescription::parse(yaml, &error);
    // Each text is valid YAML and parses; the refusal must come from SimMachine::create checking
    // the gpu values.
    ASSERT_TRUE(description) << yaml;
    EXPECT_EQ(sim::SimMachine::create(*description, sim::SimOptions{root.path(), true}, &error), nullptr)
        << yaml;
    // The error must name the gpu section, so a refused machine points at the bad part of its
    // description.
    EXPECT_NE(error.find("section gpu"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace vorna
