// The machine's wake-up lines: a write reported at an address bumps only the
// lines listening on its page, whichever view of the bytes it came through.
#include "vornaserver/sim/base/sim_wake_lines.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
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
