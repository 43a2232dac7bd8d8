// The machine's wake-up lines: a write reported at an address bumps only the
// lines listening on its page (or on its bytes), whichever view of the bytes
// it came through; a device serving its doorbell page takes a ring on the
// ringer's thread, and its lines hear only of what it could not take.
#include "vornaserver/sim/base/sim_wake_lines.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>

#include "vornaserver/sim/driver/sim_dma_memory.h"

namespace vorna::sim {
namespace {

// Two pages of own memory and two views aliasing them (the first view with
// a page of its own after them).
struct Pages {
  alignas(4096) std::array<std::uint8_t, 2 * 4096> own{};
  alignas(4096) std::array<std::uint8_t, 3 * 4096> view{};
  alignas(4096) std::array<std::uint8_t, 2 * 4096> other_view{};
};

TEST(SimWakeLines, AWriteBumpsOnlyTheLinesOfItsPageThroughAnyView) {
  SimWakeLines lines;
  Pages p;
  lines.add_alias(p.view.data(), p.own.size(), p.own.data());
  lines.add_alias(p.other_view.data(), p.other_view.size(), p.own.data());
  SimEventCount first_page;
  SimEventCount second_page;
  SimEventCount first_again;  // a second listener on the same page
  const auto a = lines.listen(p.own.data() + 100, 4, &first_page);
  // Listened on through a view: the page it shows.
  const auto b = lines.listen(p.other_view.data() + 4096, 4, &second_page);
  const auto c = lines.listen(p.view.data(), 1, &first_again);

  struct Case {
    const std::uint8_t* written;
    bool heard;
    std::uint32_t first, second, again;
  };
  const Case cases[] = {
      {p.own.data() + 8, true, 1, 0, 1},          // the own view, same page, another word
      {p.view.data() + 4095, true, 2, 0, 2},      // an alias, last byte of the page
      {p.other_view.data() + 4096, true, 2, 1, 2},  // the other alias, second page
      {p.own.data() + 4096 + 12, true, 2, 2, 2},
      {p.view.data() + 2 * 4096, false, 2, 2, 2},  // past the alias: nobody listens
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written - p.own.data());
    EXPECT_EQ(lines.wrote(k.written), k.heard);
    EXPECT_EQ(first_page.value(), k.first);
    EXPECT_EQ(second_page.value(), k.second);
    EXPECT_EQ(first_again.value(), k.again);
  }

  // Gone listeners hear nothing more; the other one of the page still does.
  lines.unlisten(a, &first_page);
  EXPECT_TRUE(lines.wrote(p.view.data()));
  EXPECT_EQ(first_page.value(), 2u);
  EXPECT_EQ(first_again.value(), 3u);
  lines.unlisten(c, &first_again);
  lines.unlisten(b, &second_page);
  EXPECT_FALSE(lines.wrote(p.own.data()));
  EXPECT_FALSE(lines.wrote(p.own.data() + 4096));
}

// Listeners of a few bytes (a queue's doorbell) hear writes to those bytes
// alone, beside a listener of the whole page; a range may straddle pages.
TEST(SimWakeLines, AListenerOfSomeBytesHearsOnlyWritesToThem) {
  SimWakeLines lines;
  Pages p;
  lines.add_alias(p.view.data(), p.own.size(), p.own.data());
  std::array<SimEventCount, 4> line;
  enum { kDoorbell, kNeighbour, kPage, kStraddling };
  const std::array heard = {
      lines.listen(p.own.data() + 8, 4, &line[kDoorbell], SimWakeLines::Reach::kBytes),
      // Through the alias: the same bytes of the own view.
      lines.listen(p.view.data() + 12, 4, &line[kNeighbour], SimWakeLines::Reach::kBytes),
      lines.listen(p.own.data() + 100, 4, &line[kPage]),
      lines.listen(p.own.data() + 4094, 4, &line[kStraddling], SimWakeLines::Reach::kBytes),
  };

  struct Case {
    std::size_t written;  // offset into the own pages
    bool through_alias;
    std::array<int, 4> bumped;
  };
  const Case cases[] = {
      {8, false, {1, 0, 1, 0}},     // the doorbell's first byte
      {11, true, {1, 0, 1, 0}},     // its last, through the alias
      {12, false, {0, 1, 1, 0}},    // the neighbour's
      {7, true, {0, 0, 1, 0}},      // just before: the page's listener only
      {16, false, {0, 0, 1, 0}},    // just after
      {4094, false, {0, 0, 1, 1}},  // a range across two pages, its first page
      {4097, true, {0, 0, 0, 1}},   // and its second
      {4098, false, {0, 0, 0, 0}},  // past it: nobody
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.written);
    std::array<std::uint32_t, 4> before{};
    for (std::size_t i = 0; i < line.size(); ++i) before[i] = line[i].value();
    const std::uint8_t* at = (k.through_alias ? p.view.data() : p.own.data()) + k.written;
    const bool any = k.bumped != std::array<int, 4>{};
    EXPECT_EQ(lines.wrote(at), any);
    for (std::size_t i = 0; i < line.size(); ++i) {
      EXPECT_EQ(line[i].value() - before[i], static_cast<std::uint32_t>(k.bumped[i])) << "line " << i;
    }
  }

  // Each registration goes by itself: the neighbour still hears once the
  // doorbell's listener left.
  lines.unlisten(heard[kDoorbell], &line[kDoorbell]);
  EXPECT_FALSE(lines.wrote(p.own.data() + 8 + 4096));
  const std::uint32_t doorbell = line[kDoorbell].value();
  const std::uint32_t neighbour = line[kNeighbour].value();
  EXPECT_TRUE(lines.wrote(p.own.data() + 8));
  EXPECT_TRUE(lines.wrote(p.own.data() + 13));
  EXPECT_EQ(line[kDoorbell].value(), doorbell);
  EXPECT_EQ(line[kNeighbour].value(), neighbour + 1);
  for (std::size_t i = 1; i < heard.size(); ++i) lines.unlisten(heard[i], &line[i]);
  EXPECT_FALSE(lines.wrote(p.own.data() + 100));
}

// A ring of a served page runs the device's pass on the ringer's thread; the
// device's own line hears of it only when the pass left work or could not
// run (another pass in progress), and once the server is gone.
TEST(SimWakeLines, ARingOfAServedPageRunsThePassOnTheRingersThread) {
  Pages p;
  SimEventCount device_line;
  const SimWakeListener listening(p.own.data(), 4096, &device_line);
  sim_wake_lines().add_alias(p.view.data(), p.own.size(), p.own.data());
  struct Unalias {
    const void* view;
    ~Unalias() { sim_wake_lines().remove_alias(view); }
  } unalias{p.view.data()};

  std::atomic<int> passes{0};
  std::atomic<bool> settles{true};
  std::thread::id ran_on;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> block_next{false};
  std::shared_future<void> released = release.get_future().share();
  SimServedDoorbells served(p.own.data(), 4096, [&] {
    ran_on = std::this_thread::get_id();
    ++passes;
    if (block_next.exchange(false)) {
      entered.set_value();
      EXPECT_EQ(released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    return settles.load();
  });

  // Served through the view the GPU writes: the pass ran here, nobody woken.
  EXPECT_TRUE(sim_wake_lines().rang(p.view.data() + 8));
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(device_line.value(), 0u);
  // The pass left work: the device's thread hears of it.
  settles = false;
  EXPECT_TRUE(sim_wake_lines().rang(p.own.data() + 8));
  EXPECT_EQ(passes.load(), 2);
  EXPECT_EQ(device_line.value(), 1u);
  settles = true;

  // Another ringer's pass in progress: this ring does not wait for it; that
  // ringer passes again once its pass ends, and nobody is woken.
  block_next = true;
  std::thread::id other_id;
  std::thread other([&] {
    other_id = std::this_thread::get_id();
    sim_wake_lines().rang(p.own.data() + 16);
  });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(sim_wake_lines().rang(p.own.data() + 8));
  EXPECT_EQ(passes.load(), 3);
  release.set_value();
  other.join();
  EXPECT_EQ(passes.load(), 4);
  EXPECT_EQ(ran_on, other_id);
  EXPECT_EQ(device_line.value(), 1u);

  // Gone: rings only wake.
  served.reset();
  EXPECT_TRUE(sim_wake_lines().rang(p.own.data() + 8));
  EXPECT_EQ(passes.load(), 4);
  EXPECT_EQ(device_line.value(), 2u);
}

TEST(SimWakeLines, AListenerEndsWithItsScopeAndAMoveKeepsOneRegistration) {
  Pages p;
  SimEventCount line;
  {
    SimWakeListener listener(p.own.data(), 4096, &line);
    SimWakeListener moved = std::move(listener);
    EXPECT_TRUE(sim_wake_lines().wrote(p.own.data() + 64));
    EXPECT_EQ(line.value(), 1u);  // one registration, one bump
  }
  EXPECT_FALSE(sim_wake_lines().wrote(p.own.data() + 64));
  EXPECT_EQ(line.value(), 1u);
}

// The driver's memory tells the lines of every view it maps: a doorbell
// rung through the server's mapping (where the GPU writes it) wakes whoever
// listens on the driver's own view, and stops doing so once unmapped.
TEST(SimWakeLines, TheDriversMappingsReachTheListenersOfItsOwnView) {
  SimDmaMemory memory;
  const std::uint64_t doorbells = memory.register_space(3) + 4096;
  const auto mapped = memory.map(doorbells, 4096);
  ASSERT_TRUE(mapped);
  SimEventCount controller;
  SimEventCount neighbour;
  const SimWakeListener listening(memory.own_view(doorbells, 4096), 4096, &controller);
  const SimWakeListener next_door(memory.own_view(memory.register_space(4) + 4096, 4096), 4096, &neighbour);

  auto* tail = reinterpret_cast<std::uint8_t*>(*mapped) + 8;
  EXPECT_TRUE(sim_wake_lines().wrote(tail));
  EXPECT_EQ(controller.value(), 1u);
  EXPECT_EQ(neighbour.value(), 0u);

  ASSERT_TRUE(memory.unmap(doorbells, *mapped, 4096));
  EXPECT_FALSE(sim_wake_lines().wrote(tail));
  EXPECT_EQ(controller.value(), 1u);
}

}  // namespace
}  // namespace vorna::sim
