/*
 * Tests the simulated WMI over COM through the os::wmi() seam. The fixture initialises COM for
 * each test, and connect() keeps the locator and services objects in fields so TearDown can
 * release them before it uninitialises COM. That order matters because the simulator records
 * releases after uninitialise as misuses. The tests cover the default machine's system classes,
 * the errors for bad class ids, interfaces, namespaces and queries, and a call from a thread
 * without COM. They also cover method calls routed to a handler registered with add_method,
 * including one-shot fault injection.
 */
#include "vornaserver/sim/windows/sim_wmi.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/seams.h"

namespace vorna {
namespace {

using os::WmiObject;
using os::WmiValue;
namespace hr = os::hr;

class SimWmiTest : public test::SimMachineTest {
 protected:
  void SetUp() override {
    test::SimMachineTest::SetUp();
    // ASSERT stops the test here if COM cannot be brought up.
    ASSERT_EQ(com().initialize_com(), hr::kOk);
  }
  void TearDown() override {
    // Services are released before the locator, and both before uninitialize_com, so a normal test
    // records no misuse.
    services_.reset();
    locator_.reset();
    com().uninitialize_com();
    test::SimMachineTest::TearDown();
  }
  os::Wmi& com() { return os::wmi(); }
  // Replaces any earlier locator_ and services_. The returned reference stays valid until
  // services_ is reset.
  os::WmiServices& connect(os::WStringView name_space) {
    EXPECT_EQ(com().create_locator(os::kClsidWbemLocator, os::kClsCtxInprocServer,
                                   os::kIidWbemLocator, &locator_),
              hr::kOk);
    EXPECT_EQ(locator_->connect_server(name_space, &services_), hr::kOk);
    return *services_;
  }

  std::unique_ptr<os::WmiLocator> locator_;
  std::unique_ptr<os::WmiServices> services_;
};

TEST_F(SimWmiTest, TheDefaultMachineDescribesItsSystem) {
  auto& services = connect(u"ROOT\\CIMV2");
  for (const auto* cls : {u"Win32_ComputerSystem", u"Win32_ComputerSystemProduct",
                          u"Win32_BIOS", u"Win32_Processor"}) {
    std::unique_ptr<os::WmiEnumerator> e;
    // Each of these classes has exactly one instance on the default machine: the first next
    // returns it with returned 1, and the second returns kFalse with returned 0.
    ASSERT_EQ(services.exec_query(u"WQL", os::WString(u"SELECT * FROM ") + cls, 0x30, &e),
              hr::kOk);
    WmiObject object;
    os::DWord returned = 0;
    EXPECT_EQ(e->next(-1, &object, &returned), hr::kOk);
    EXPECT_EQ(returned, 1u);
    EXPECT_EQ(e->next(-1, &object, &returned), hr::kFalse);
    EXPECT_EQ(returned, 0u);
  }
}

TEST_F(SimWmiTest, RefusesWhatTheHostRefuses) {
  std::unique_ptr<os::WmiLocator> locator;
  // A class id passed as the interface id works; the interface id passed as the class id gives
  // kClassNotRegistered, and the class id passed as the interface id gives kNoInterface.
  EXPECT_EQ(com().create_locator(os::kIidWbemLocator, os::kClsCtxInprocServer,
                                 os::kIidWbemLocator, &locator),
            hr::kClassNotRegistered);
  EXPECT_EQ(com().create_locator(os::kClsidWbemLocator, os::kClsCtxInprocServer,
                                 os::kClsidWbemLocator, &locator),
            hr::kNoInterface);
  // The namespace is matched in any letter case.
  auto& services = connect(u"root\\cimv2");
  std::unique_ptr<os::WmiServices> none;
  EXPECT_EQ(locator_->connect_server(u"ROOT\\ELSEWHERE", &none), hr::kWbemInvalidNamespace);

  std::unique_ptr<os::WmiEnumerator> e;
  // Only the WQL language is accepted. A column list instead of * is refused with
  // kWbemInvalidQuery, and an unknown class with kWbemInvalidClass.
  EXPECT_EQ(services.exec_query(u"SQL", u"SELECT * FROM Win32_BIOS", 0, &e),
            hr::kWbemInvalidQueryType);
  EXPECT_EQ(services.exec_query(u"WQL", u"SELECT Name FROM Win32_BIOS", 0, &e),
            hr::kWbemInvalidQuery);
  EXPECT_EQ(services.exec_query(u"WQL", u"select * from Win32_Nothing", 0, &e),
            hr::kWbemInvalidClass);

  // Security is process-wide and settled by the first object made.
  EXPECT_EQ(com().initialize_security(os::ComSecurity{}), hr::kTooLate);
}

TEST_F(SimWmiTest, CallsNeedCOMOnTheThreadAndReleasesBeforeUninitialise) {
  auto& services = connect(u"ROOT\\CIMV2");
  // The new thread never initialised COM, so the call fails with kNotInitialized and is recorded
  // as one misuse.
  std::thread([&] {
    std::unique_ptr<os::WmiEnumerator> e;
    EXPECT_EQ(services.exec_query(u"WQL", u"SELECT * FROM Win32_BIOS", 0, &e),
              hr::kNotInitialized);
  }).join();
  ASSERT_EQ(machine().wmi().misuses().size(), 1u);

  // Released after COM went down: the misuse a real host punishes.
  com().uninitialize_com();
  // Releasing services after uninitialize_com is the second misuse. The locator stays live until
  // TearDown resets it.
  services_.reset();
  EXPECT_EQ(machine().wmi().misuses().size(), 2u);
  EXPECT_EQ(machine().wmi().live_objects(), 1);  // the locator
  // Initialises COM again so TearDown's uninitialize_com has a matching initialise and the locator
  // is released while COM is up.
  ASSERT_EQ(com().initialize_com(), hr::kOk);
}

TEST_F(SimWmiTest, MethodCallsReachTheRegisteredHandler) {
  // The parameter template: the names and types defined here are the only ones args.put accepts
  // later.
  WmiObject in(u"__PARAMETERS");
  in.define(u"Command", std::uint8_t{0});
  in.define(u"RequestData", std::vector<std::uint8_t>{});
  os::WmiObject instance(u"Provider");
  // exec_method finds the instance by matching this __RELPATH.
  instance.define(u"__RELPATH", os::WString(u"Provider.Name=\"only\""));
  machine().wmi().add_instance(u"ROOT\\WMI", u"Provider", instance);
  machine().wmi().add_method(
      u"ROOT\\WMI", u"Provider", u"Echo", in,
      [](const WmiObject& self, const WmiObject& args, WmiObject* out) {
        WmiValue command, data;
        args.get(u"Command", &command);
        args.get(u"RequestData", &data);
        auto bytes = std::get<std::vector<std::uint8_t>>(data);
        bytes.insert(bytes.begin(), std::get<std::uint8_t>(command));
        out->define(u"ResponseData", bytes);
        return hr::kOk;
      });

  auto& services = connect(u"ROOT\\WMI");
  WmiObject cls;
  ASSERT_EQ(services.get_object(u"Provider", &cls), hr::kOk);
  EXPECT_EQ(services.get_object(u"Missing", &cls), hr::kWbemNotFound);
  ASSERT_EQ(services.get_object(u"Provider", &cls), hr::kOk);
  WmiObject args;
  // get_method fills args from the template given to add_method; an unknown method gives
  // kWbemNotFound.
  ASSERT_EQ(cls.get_method(u"Echo", &args), hr::kOk);
  EXPECT_EQ(cls.get_method(u"Other", &args), hr::kWbemNotFound);
  EXPECT_EQ(args.put(u"Command", std::uint8_t{0x59}), hr::kOk);
  EXPECT_EQ(args.put(u"RequestData", std::vector<std::uint8_t>{1, 2}), hr::kOk);
  // A name the template did not define is refused with kWbemNotFound.
  EXPECT_EQ(args.put(u"NotAParameter", std::int32_t{1}), hr::kWbemNotFound);

  WmiObject out;
  ASSERT_EQ(services.exec_method(u"Provider.Name=\"only\"", u"Echo", args, &out), hr::kOk);
  WmiValue response;
  ASSERT_EQ(out.get(u"ResponseData", &response), hr::kOk);
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(response), (std::vector<std::uint8_t>{0x59, 1, 2}));
  // A path with no matching instance gives kWbemNotFound; an unknown method on a found instance
  // gives kWbemInvalidMethod.
  EXPECT_EQ(services.exec_method(u"Provider.Name=\"other\"", u"Echo", args, &out),
            hr::kWbemNotFound);
  EXPECT_EQ(services.exec_method(u"Provider.Name=\"only\"", u"Nope", args, &out),
            hr::kWbemInvalidMethod);

  // Arms one kWbemFailed for the next exec_method. Neither the fault nor the earlier errors count
  // as misuses.
  machine().wmi().faults().fail(sim::WmiStep::kExecMethod, hr::kWbemFailed, 1);
  EXPECT_EQ(services.exec_method(u"Provider.Name=\"only\"", u"Echo", args, &out),
            hr::kWbemFailed);
  EXPECT_TRUE(machine().wmi().misuses().empty());
}

}  // namespace
}  // namespace vorna
