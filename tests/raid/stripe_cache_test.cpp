/*
 * Tests the stripe-cache mapping on a simulated machine whose process table answers the dmsetup
 * program with scripted output and an exit status. A StripeCacheMapping is named from its group
 * and drive ids. Setup checks both sides, waits for their device paths, optionally zeroes the
 * cache head, then runs the create line once and marks the mapping active. CheckBusy, StartFlush,
 * GetFlushProgress and Remove each run their own dmsetup command and turn its output, exit status
 * or failure to run into a result code. The machine records the commands run and the time slept,
 * so the tests check exact command lines and pause totals.
 */
#include "vornaserver/raid/stripe_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"

namespace vorna {
namespace {

using spdlog::level::debug;
using spdlog::level::err;

constexpr const char* kOwnPath = "\\\\.\\PHYSICALDRIVE3";
constexpr const char* kCachePath = "\\\\.\\PHYSICALDRIVE4";

// The mapping program answers with a scripted output and exit status.
class StripeCache : public test::SimMachineTest {
 protected:
  // If writing the output fails, the program exits with 1 instead of the scripted status.
  void script(std::string output, std::uint32_t status = 0) {
    machine().processes().add_program(
        "dmsetup", [output, status](const std::vector<std::string>&, sim::ProgramOutput& out) {
          return out.write(output) ? sim::DWord{status} : sim::DWord{1};
        });
  }
  std::vector<std::string> commands() { return machine().processes().command_log(); }
  std::chrono::milliseconds slept() { return machine().clock().total_slept(); }

  // The path comes from a callback, so a test can make it appear only after some lookups.
  static StripeCacheSide side(std::string path, bool started = true) {
    return StripeCacheSide{started, [path] { return path; }};
  }
  // Dg 0, vd 1: 1 GiB in a 4-member RAID5 group.
  int setup(StripeCacheMapping& mapping, bool clean = false,
            const std::string& cache_path = kCachePath) {
    const auto cache = side(cache_path);
    // The size 262144 shows in the create line as 2097152 sectors, eight times as many. The 3 is
    // carried through as it is.
    return mapping.Setup(side(kOwnPath), &cache, 262144, 3, clean);
  }
  // Later tests start from an active mapping. The create command stays in the command log, so they
  // count their commands from here.
  StripeCacheMapping active_mapping() {
    script("");
    StripeCacheMapping mapping(0, 1);
    EXPECT_EQ(setup(mapping), 0);
    EXPECT_TRUE(mapping.active());
    return mapping;
  }

  test::LogCapture log;
};

TEST_F(StripeCache, SetupRunsTheCreateLineOnce) {
  script("");
  StripeCacheMapping mapping(0, 1);
  EXPECT_EQ(mapping.name(), "dg0vd1");
  ASSERT_EQ(setup(mapping), 0);
  EXPECT_TRUE(mapping.active());
  // The own path comes before the cache path, and the line ends with 0 for this setup, which is
  // not clean.
  const std::vector<std::string> expected{
      "dmsetup create dg0vd1 --table \"0 2097152 stripecache 3 \\\\.\\PHYSICALDRIVE3 "
      "\\\\.\\PHYSICALDRIVE4 0\""};
  EXPECT_EQ(commands(), expected);

  // Already active: nothing runs again.
  EXPECT_EQ(setup(mapping), 0);
  EXPECT_EQ(commands(), expected);
  EXPECT_EQ(slept().count(), 0);

  // The sector count is printed in full width.
  EXPECT_EQ(stripe_cache_setup_command(3, 65535, std::uint64_t{1} << 60, 30, "a", "b"),
            "dmsetup create dg3vd65535 --table \"0 9223372036854775808 stripecache 30 a b 0\"");
}

TEST_F(StripeCache, SetupRefusesAMissingOrStoppedSide) {
  script("");
  struct Case {
    bool has_cache;
    bool own_started;
    bool cache_started;
    const char* message;
  };
  // Each case is refused with -22 before any command runs, and it logs its own message at error
  // level.
  const Case cases[] = {
      {false, true, true, "BUG: cache_vd not set while setting up stripe-cache"},
      {true, false, true, "BUG: VD not started while setting up stripe-cache"},
      {true, true, false, "BUG: Cache VD not started while setting up stripe-cache"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    StripeCacheMapping mapping(0, 1);
    const auto cache = side(kCachePath, c.cache_started);
    EXPECT_EQ(mapping.Setup(side(kOwnPath, c.own_started), c.has_cache ? &cache : nullptr, 8, 1,
                            false),
              -22);
    EXPECT_TRUE(log.contains(err, c.message));
    EXPECT_FALSE(mapping.active());
  }
  EXPECT_TRUE(commands().empty());
}

TEST_F(StripeCache, SetupWaitsForBothDevicePaths) {
  script("");
  // "N/A" is what a lookup that found no disk gives: as unknown as an empty path.
  for (const char* missing : {"", "N/A"}) {
    SCOPED_TRACE(missing);
    const auto before = slept();
    StripeCacheMapping mapping(0, 1);
    // The own path resolves and only the cache path is missing. Setup gives up with -19 after its
    // last lookup.
    EXPECT_EQ(setup(mapping, false, missing), -19);
    EXPECT_EQ(slept() - before, std::chrono::seconds(5)) << "six attempts, five pauses";
    EXPECT_FALSE(mapping.active());
  }
  EXPECT_TRUE(commands().empty());

  // The disk shows up on the third look.
  int looks = 0;
  // Lookups 1 and 2 return N/A and lookup 3 returns the path. That makes two pauses, so two
  // seconds are slept.
  const StripeCacheSide late{true, [&looks] { return ++looks < 3 ? std::string("N/A") : kCachePath; }};
  const auto before = slept();
  StripeCacheMapping mapping(0, 1);
  EXPECT_EQ(mapping.Setup(side(kOwnPath), &late, 262144, 3, false), 0);
  EXPECT_EQ(slept() - before, std::chrono::seconds(2));
  ASSERT_EQ(commands().size(), 1u);
  EXPECT_NE(commands()[0].find("\\\\.\\PHYSICALDRIVE4 0\""), std::string::npos);
}

TEST_F(StripeCache, CleanSetupZeroesTheCacheHeadFirst) {
  script("");
  // root() stands for the simulated C: drive, so the Windows-style cache path below lands in
  // folder / cache.
  const auto folder = root() / "Program Files/Brindlemoor/conf";
  std::filesystem::create_directories(folder);
  const std::string cache_file = "C:\\Program Files\\Brindlemoor\\conf\\cache";
  StripeCacheMapping mapping(0, 1);
  // A clean setup writes 4096 zero bytes at the head of the cache before running the create line,
  // and the file holds exactly those bytes.
  ASSERT_EQ(setup(mapping, true, cache_file), 0);
  std::ifstream in(folder / "cache", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str(), std::string(4096, '\0'));
  EXPECT_EQ(commands().size(), 1u);

  // The head cannot be written: that result, and no mapping.
  testing::internal::CaptureStdout();
  StripeCacheMapping other(0, 2);
  // The -2 from the head write is returned as it is. No create line runs, so the command count
  // stays at 1.
  EXPECT_EQ(setup(other, true, "\\\\.\\absent"), -2);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(other.active());
  EXPECT_EQ(commands().size(), 1u);
}

TEST_F(StripeCache, SetupFailuresLeaveTheMappingInactive) {
  StripeCacheMapping mapping(0, 1);
  // No mapping program on this host.
  EXPECT_EQ(setup(mapping), -40);
  EXPECT_TRUE(log.contains(err, "Failed to add stripe cache: -40"));
  EXPECT_FALSE(mapping.active());

  // The program ran but refused: a failure, not a mapping.
  script("device-mapper: create ioctl failed\n", 1);
  // A nonzero exit status maps to -5, whatever the output text says.
  EXPECT_EQ(setup(mapping), -5);
  EXPECT_TRUE(log.contains(err, "Failed to add stripe cache: -5"));
  EXPECT_FALSE(mapping.active());
}

TEST_F(StripeCache, BusyQueryReadsTheOpenCount) {
  StripeCacheMapping idle(2, 7);
  // An inactive mapping answers 0 and runs no query.
  EXPECT_EQ(idle.CheckBusy(), 0) << "no mapping, nothing to hold open";
  EXPECT_TRUE(commands().empty());

  auto mapping = active_mapping();
  struct Case {
    const char* output;
    std::uint32_t status;
    int expected;
  };
  // Only a count of exactly 0, with or without a trailing newline, and exit status 0 give 0. A
  // leading space, any nonzero count, text, no output or a failing status all give -16.
  const Case cases[] = {
      {"0\n", 0, 0},  {"0", 0, 0},   {"1\n", 0, -16}, {"12\n", 0, -16},
      {"", 0, -16},   {" 0\n", 0, -16}, {"open\n", 0, -16}, {"0\n", 1, -16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.output << "\" status " << c.status);
    script(c.output, c.status);
    EXPECT_EQ(mapping.CheckBusy(), c.expected);
  }
  EXPECT_EQ(commands().back(), "dmsetup info -c -o open --noheadings /dev/mapper/dg0vd1");

  machine().processes().remove_program("dmsetup");
  EXPECT_EQ(mapping.CheckBusy(), -16) << "a query that cannot run counts as busy";
}

TEST_F(StripeCache, StartFlushSendsTheCleanerMessage) {
  StripeCacheMapping mapping(1, 4);
  // StartFlush does not need an active mapping. This mapping was never set up, yet it sends the
  // message once dmsetup succeeds.
  EXPECT_EQ(mapping.StartFlush(), -40);
  EXPECT_TRUE(log.contains(err, "Failed to start flushing stripe cache: -40"));

  script("", 2);
  EXPECT_EQ(mapping.StartFlush(), -5);
  EXPECT_TRUE(log.contains(err, "Failed to start flushing stripe cache: -5"));

  script("");
  EXPECT_EQ(mapping.StartFlush(), 0);
  EXPECT_EQ(commands().back(), "dmsetup message /dev/mapper/dg1vd4 0 cleaner");
}

TEST_F(StripeCache, FlushProgressFromTheStatusLine) {
  StripeCacheMapping mapping(1, 4);
  struct Case {
    const char* output;
    std::uint32_t status;
    int expected;
    float progress;
    const char* message;
  };
  // Progress is the sixth whitespace-separated field divided by the fifth, so 150 / 200 = 0.75.
  // Leading spaces are skipped, and 64 of 64 gives 1.0. Fewer than six fields, or a fifth field
  // that is zero or not a number, give -22. On every failure the progress argument keeps its -1,
  // and the messages are logged at debug level, not error.
  const Case cases[] = {
      {"a b c d 200 150", 0, 0, 0.75f, nullptr},
      {"  0 2097152 stripecache  3 64 64\n", 0, 0, 1.0f, nullptr},
      {"0 2097152 stripecache 3 200\n", 0, -22, -1, "Failed to parse progress string"},
      {"", 0, -22, -1, "Failed to parse progress string"},
      {"a b c d 0 150\n", 0, -22, -1, "Failed to parse total dirty blocks"},
      {"a b c d x 150\n", 0, -22, -1, "Failed to parse total dirty blocks"},
      {"a b c d 200 150\n", 1, -5, -1, "Failed to check flush progress: -5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    script(c.output, c.status);
    log.clear();
    float progress = -1;
    EXPECT_EQ(mapping.GetFlushProgress(progress), c.expected);
    EXPECT_FLOAT_EQ(progress, c.progress);
    if (c.message != nullptr) {
      EXPECT_TRUE(log.contains(debug, c.message));
    }
  }
  EXPECT_EQ(commands().back(), "dmsetup status /dev/mapper/dg1vd4");

  machine().processes().remove_program("dmsetup");
  float progress = -1;
  EXPECT_EQ(mapping.GetFlushProgress(progress), -40);
  EXPECT_TRUE(log.contains(debug, "Failed to check flush progress: -40"));
}

TEST_F(StripeCache, RemoveChecksTheFlushThenFailsOnThisPlatform) {
  StripeCacheMapping idle(0, 1);
  // An inactive mapping has nothing to remove, so this returns 0 without any command.
  EXPECT_EQ(idle.Remove(true, nullptr), 0);
  EXPECT_TRUE(commands().empty());

  auto mapping = active_mapping();
  const auto ran = commands().size();

  // Half flushed: try again later, the mapping stays.
  script("0 2097152 stripecache 3 200 100\n");
  float progress = -1;
  EXPECT_EQ(mapping.Remove(true, &progress), -11);
  EXPECT_FLOAT_EQ(progress, 0.5f);
  EXPECT_TRUE(mapping.active());

  // Status cannot be read: that result.
  script("garbage\n");
  // The -22 from parsing the status is passed up. A null progress pointer is accepted.
  EXPECT_EQ(mapping.Remove(true, nullptr), -22);
  EXPECT_TRUE(mapping.active());

  // Fully flushed, or no check asked for: the removal itself is not offered here.
  script("0 2097152 stripecache 3 200 200\n");
  // At 200 of 200 the check passes, and only then does the removal itself fail with -130. The
  // mapping stays active. Three status queries have run since setup.
  EXPECT_EQ(mapping.Remove(true, &progress), -130);
  EXPECT_FLOAT_EQ(progress, 1.0f);
  EXPECT_TRUE(log.contains(err, "Failed to remove stripe cache: -130"));
  EXPECT_TRUE(mapping.active());
  EXPECT_EQ(commands().size(), ran + 3);

  EXPECT_EQ(mapping.Remove(false, nullptr), -130);
  EXPECT_TRUE(mapping.active());
  EXPECT_EQ(commands().size(), ran + 3) << "no status query without the check";
}

}  // namespace
}  // namespace vorna
