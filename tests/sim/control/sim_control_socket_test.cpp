/*
 * Tests the simulated machine's Unix control socket as an outside client sees it. A helper
 * connects, sends newline-ended lines and gathers one answer line per request, while the fixture
 * opens the socket under the test root against either the fault board alone or the whole machine.
 * The tests cover the socket file's mode and its removal on destruction, the line limit, stale,
 * plain and foreign files at the path, and PCI configuration reads. They also cover hot-plug lines
 * and the device events they raise, and pulled devices staying out across a restart.
 */
#include "vornaserver/sim/control/sim_control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "tests/support/sim_fixture.h"
#include "vornaserver/platform/os/device_broadcast.h"
#include "vornaserver/platform/os/seams.h"
#include "vornaserver/sim/machine/machine_description.h"
#include "vornaserver/sim/machine/sim_machine.h"
#include "vornaserver/sim/control/sim_hot_plug.h"

namespace vorna::sim {
namespace {

// A client connection to the socket at `path`; -1 when it cannot connect.
int connect_to(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and one byte is held back, so sun_path stays NUL-terminated; a longer
  // path is cut short rather than overflowing.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `text` and reads until `lines` line ends arrived or the peer closed.
std::string exchange(int fd, const std::string& text, int lines) {
  // MSG_NOSIGNAL turns a peer that already closed into a failed send instead of a SIGPIPE that
  // would end the test process.
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  std::string got;
  char buffer[512];
  // Counting every newline in the buffer stops the loop once the expected answers arrived; recv
  // returning 0 or -1 ends it early with whatever came.
  while (std::count(got.begin(), got.end(), '\n') < lines) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

class ControlSocketTest : public test::SimMachineTest {
 protected:
  std::filesystem::path path() const { return root() / "control.sock"; }
  std::unique_ptr<SimControlSocket> open() {
    std::string error;
    // On failure open returns null and leaves the reason in `error`, which the expectation prints.
    auto socket = SimControlSocket::open(path(), machine().faults(), &error);
    EXPECT_NE(socket, nullptr) << error;
    return socket;
  }
};

TEST_F(ControlSocketTest, ArmsFaultLinesAndAnswersEachOne) {
  auto socket = open();
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int fd = connect_to(path());
  ASSERT_GE(fd, 0);
  // Four lines go out but three answers are awaited: the trailing carriage return is tolerated and
  // the blank line draws no answer.
  const std::string answers =
      exchange(fd, "registry get_value 5\r\n\nnonsense here\nservice_manager open_sc_manager 5 2\n", 3);
  ::close(fd);
  const auto first = answers.find('\n');
  const auto second = answers.find('\n', first + 1);
  EXPECT_EQ(answers.substr(0, first), "ok");
  EXPECT_EQ(answers.substr(first + 1, 7), "error: ");
  // Taking the rest of the buffer here proves nothing followed the third answer.
  EXPECT_EQ(answers.substr(second + 1), "ok\n");
  EXPECT_TRUE(machine().registry().faults().armed(RegistryStep::kGetValue));
  EXPECT_TRUE(machine().service_manager().faults().armed(ServiceCall::kOpenScManager));

  // Destroying the socket unlinks its path.
  socket.reset();
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(ControlSocketTest, AnOverlongLineEndsTheConnectionButNotTheSocket) {
  auto socket = open();
  int fd = connect_to(path());
  ASSERT_GE(fd, 0);
  // No newline is ever sent, so the line only ends by passing kControlLineLimit; the error answer
  // comes before the connection drops.
  const std::string answer = exchange(fd, std::string(kControlLineLimit + 10, 'x'), 1);
  EXPECT_EQ(answer.rfind("error: ", 0), 0u) << answer;
  ::close(fd);
  // A fresh connection still gets answers, so only the offending client was dropped.
  fd = connect_to(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "clear\n", 1), "ok\n");
  ::close(fd);
}

TEST_F(ControlSocketTest, AStaleSocketIsReplacedAnyOtherFileIsLeftAlone) {
  // Opening and dropping once leaves the path free for the hand-made socket below.
  open().reset();
  {
    // A socket file a killed run left behind.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path().c_str(), sizeof address.sun_path - 1);
    // Bound but never listening, so nothing answers on it, like the file a killed run leaves.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  // The temporary socket dies at the end of this statement and unlinks the path, so the plain file
  // below can take it.
  EXPECT_NE(open(), nullptr);

  // A regular file at the path is refused with "no socket" and its content survives, as the
  // read-back below shows.
  std::ofstream(path()) << "keep me";
  std::string error;
  EXPECT_EQ(SimControlSocket::open(path(), machine().faults(), &error), nullptr);
  EXPECT_NE(error.find("no socket"), std::string::npos) << error;
  // Root plus 120 characters is more than sun_path holds, so open refuses it.
  EXPECT_EQ(SimControlSocket::open(root() / std::string(120, 'p'), machine().faults(), &error), nullptr);
  std::ifstream kept(path());
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

// Another process's socket at the path, as a plain listener stands for it.
class ForeignListener {
 public:
  explicit ForeignListener(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // True only when both bind and listen succeeded, with a backlog of 4.
    listening_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                 ::listen(fd_, 4) == 0;
  }
  // Only the descriptor is closed; the path is left on disk.
  ~ForeignListener() { ::close(fd_); }
  bool listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST_F(ControlSocketTest, ASocketAnotherProcessAnswersOnIsLeftToIt) {
  auto first = open();
  std::string error;
  // While the first socket lives, its path answers connections, so a second open is refused and
  // the first keeps serving.
  EXPECT_EQ(SimControlSocket::open(path(), machine().faults(), &error), nullptr);
  EXPECT_NE(error.find("another process answers on it"), std::string::npos) << error;
  const int fd = connect_to(path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(exchange(fd, "clear\n", 1), "ok\n");
  ::close(fd);
}

TEST_F(ControlSocketTest, OnItsWayOutASocketRemovesOnlyThePathItStillOwns) {
  auto ours = open();
  // Someone removed ours and put their own socket there meanwhile.
  std::filesystem::remove(path());
  ForeignListener theirs(path());
  ASSERT_TRUE(theirs.listening());
  // The listener now at the path is not this socket's, so destroying ours must leave the path and
  // its listener in place.
  ours.reset();
  EXPECT_TRUE(std::filesystem::exists(path()));
  const int fd = connect_to(path());
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

TEST_F(ControlSocketTest, ReadLinesShowConfigurationSpaceToAClientOutside) {
  use_machine("pci_slots: [{address: '0000:00:03.0'}]\n");
  std::string error;
  auto socket = SimControlSocket::open(path(), machine(), &error);
  ASSERT_NE(socket, nullptr) << error;
  machine().pci().write(0x000300, 0x59, 1, 0x02);  // blink the power indicator

  // Each answer is checked as a prefix, and the non-error ones exactly; the refused reads cover a
  // two-byte width at 0x59, offset 4096, a word offset, width 3, an unparsable address and a
  // target other than pci.
  const std::pair<const char*, const char*> cases[] = {
      {"read pci 0000:00:03.0 0x59 1", "ok 0x2"},
      {"read pci 0000:00:03.0 0x40 1", "ok 0x10"},  // the PCI Express capability's id
      {"read pci 0000:7f:00.0 0 4", "ok 0xffffffff"},  // no function there
      {"read pci 0000:00:03.0 0x59 2", "error: "},
      {"read pci 0000:00:03.0 4096 1", "error: "},
      {"read pci 0000:00:03.0 lots 1", "error: "},
      {"read pci 0000:00:03.0 0x58 3", "error: "},
      {"read pci nowhere 0x58 1", "error: "},
      {"read disk nvme0 0 1", "error: "},
  };
  std::string lines;
  for (const auto& [line, answer] : cases) lines += std::string(line) + "\n";
  const int fd = connect_to(path());
  ASSERT_GE(fd, 0);
  // One answer line per case is awaited, so a missing answer shows up as a missing newline below.
  const std::string answers = exchange(fd, lines, static_cast<int>(std::size(cases)));
  ::close(fd);
  std::size_t at = 0;
  for (const auto& [line, answer] : cases) {
    const std::size_t end = answers.find('\n', at);
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_EQ(answers.substr(at, end - at).rfind(answer, 0), 0u) << line << ": " << answers.substr(at, end - at);
    if (std::string_view(answer) != "error: ") {
      EXPECT_EQ(answers.substr(at, end - at), answer) << line;
    }
    at = end + 1;
  }
  // Without the bus the socket takes fault-board lines only.
  EXPECT_EQ(SimControlSocket::answer(machine().faults(), "read pci 0000:00:03.0 0x59 1").rfind("error: ", 0),
            0u);
}

TEST_F(ControlSocketTest, HotPlugLinesTakeTheMachinesOwnDeviceEvents) {
  std::string error;
  auto socket = SimControlSocket::open(path(), machine(), &error);
  ASSERT_NE(socket, nullptr) << error;
  const int fd = connect_to(path());
  ASSERT_GE(fd, 0);
  // Fault-board lines still work on the machine's socket.
  EXPECT_EQ(exchange(fd, "unplug nvme0\nplug nvme0\nregistry get_value 5\n", 3), "ok\nok\nok\n");
  ::close(fd);
  EXPECT_TRUE(machine().registry().faults().armed(RegistryStep::kGetValue));

  // Events are delivered asynchronously; waiting for idle makes the history complete before it is
  // read.
  machine().device_events().wait_idle();
  const std::string port = machine().storage().nvme_controller("nvme0")->config().port_path;
  std::vector<std::string> port_events;
  for (const auto& e : machine().device_events().history()) {
    // Only events on the controller's port path count: the unplug gives a removal, then the plug
    // gives an arrival.
    if (e.path != port) continue;
    const bool arrival = e.kind == SimDeviceEvent::Kind::kInterfaceArrival;
    port_events.push_back(arrival ? "arrival" : "removal");
  }
  EXPECT_EQ(port_events, (std::vector<std::string>{"removal", "arrival"}));

  // A device already in the state asked for changes nothing.
  const size_t seen = machine().device_events().history().size();
  // nvme0 is already present, so the history keeps the size counted just before.
  EXPECT_EQ(SimControlSocket::answer(machine(), "plug nvme0"), "ok");
  EXPECT_EQ(machine().device_events().history().size(), seen);

  // Refused: an unknown id, a missing or extra argument, a zero, non-numeric, trailing-junk or
  // oversized driver_event number, and an NQN of kNqnLimit characters.
  const std::vector<std::string> refused = {
      "unplug nope", "plug", "unplug nvme0 nvme1", "driver_event 0", "driver_event x nqn.x",
      "driver_event 1x nqn.x", "driver_event 99999999999 nqn.x",
      "driver_event 1 " + std::string(os::broadcast::kNqnLimit, 'n')};
  for (const auto& line : refused) {
    EXPECT_EQ(SimControlSocket::answer(machine(), line).rfind("error: ", 0), 0u) << line;
  }
  // These two are accepted, yet the history size check below shows no device event was recorded
  // for either.
  EXPECT_EQ(SimControlSocket::answer(machine(), "driver_event -3 nqn.x"), "ok");
  EXPECT_EQ(SimControlSocket::answer(machine(), "driver_event 2 an nqn with blanks"), "ok");
  EXPECT_EQ(machine().device_events().history().size(), seen);
}

// A device pulled from its bay is still out when the machine starts again
// (a service restart re-presents nothing): only plug brings it back.
TEST_F(ControlSocketTest, APulledDeviceStaysOutAcrossARestartUntilPlugged) {
  ASSERT_EQ(SimControlSocket::answer(machine(), "unplug nvme1"), "ok");
  ASSERT_EQ(SimControlSocket::answer(machine(), "unplug spare"), "ok");
  // Present, and its interface opens (the port of a controller).
  const auto present = [this](const char* id) {
    auto& storage = machine().storage();
    const auto controller = storage.nvme_controller(id);
    const std::string path =
        controller ? controller->config().port_path : storage.disk(id)->config().interface_path;
    // An interface that opens must mean a present device and one that does not must mean an absent
    // one; the expectation below ties the two together.
    const os::Handle handle = os::io().create_file(path, 0, 0, os::disposition::kOpenExisting, 0);
    const bool opens = handle != os::kInvalidHandle;
    if (opens) os::io().close_handle(handle);
    const bool device = controller ? controller->present() : storage.disk(id)->present();
    EXPECT_EQ(opens, device) << id;
    return device;
  };

  // Restarting on the same root keeps the pulled state, so both devices stay out and nvme0 stays
  // in.
  ASSERT_NO_FATAL_FAILURE(use_machine(""));
  EXPECT_FALSE(present("nvme1"));
  EXPECT_FALSE(present("spare"));
  EXPECT_TRUE(present("nvme0"));
  // The namespace disk of the pulled controller is absent too.
  EXPECT_FALSE(machine().storage().disk("nvme1n1")->present());

  ASSERT_EQ(SimControlSocket::answer(machine(), "plug nvme1"), "ok");
  EXPECT_TRUE(present("nvme1"));
  // After plug, a second restart keeps nvme1 present, while spare stays out.
  ASSERT_NO_FATAL_FAILURE(use_machine(""));
  EXPECT_TRUE(present("nvme1"));
  EXPECT_FALSE(present("spare"));
}

// A state file the machine cannot read stops it from starting, with the reason.
TEST(PulledDevices, AnUnreadableBayFileIsRefused) {
  test::TempDir root;
  std::filesystem::create_directories(root.path() / "sim");
  // The pulled map written here must make the machine refuse to start, naming the file in its
  // error.
  std::ofstream(root.path() / "sim" / "bays.yaml") << "pulled: {nvme0: 1}\n";
  std::string error;
  auto machine = SimMachine::create(MachineDescription::embedded_default(),
                                    SimOptions{root.path(), true}, &error);
  EXPECT_EQ(machine, nullptr);
  EXPECT_NE(error.find("bays.yaml"), std::string::npos) << error;
}

}  // namespace
}  // namespace vorna::sim
