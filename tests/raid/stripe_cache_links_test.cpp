/*
 * Tests the stripe-cache link helpers on a minimal Drive struct. The cache link is passed as a
 * pointer to member, so the helpers need no real virtual drive. stripe_cache_link_forms_loop
 * decides whether making one drive the cache of another would close a cycle. stripe_cache_chain
 * follows the links from a start drive, and stripe_cache_presented_state folds the group states
 * along that chain into one value.
 */
#include "vornaserver/raid/stripe_cache_links.h"

#include <gtest/gtest.h>

#include <array>

namespace vorna {
namespace {

constexpr std::int32_t kOptimal = 2;
constexpr std::int32_t kDegraded = 3;
constexpr std::int32_t kFailed = 4;

struct Drive {
  Drive* cache_vd = nullptr;
  std::int32_t group_state = kOptimal;
};

// kOptimal is passed as the state that lets a deeper state show through, and each drive's own
// group_state is read through the lambda.
std::int32_t presented(const Drive& d) {
  return stripe_cache_presented_state(d, &Drive::cache_vd, kOptimal,
                                      [](const Drive& x) { return x.group_state; });
}

TEST(StripeCacheLinks, LoopsAreRefusedChainsAreNot) {
  std::array<Drive, 4> d;
  // d0 -> d1 -> d2: a cache may have a cache of its own.
  EXPECT_FALSE(stripe_cache_link_forms_loop(&d[0], &d[1], &Drive::cache_vd));
  d[0].cache_vd = &d[1];
  EXPECT_FALSE(stripe_cache_link_forms_loop(&d[1], &d[2], &Drive::cache_vd));
  d[1].cache_vd = &d[2];
  // d3 may point at the head of the chain, because nothing leads back to d3.
  EXPECT_FALSE(stripe_cache_link_forms_loop(&d[3], &d[0], &Drive::cache_vd));

  EXPECT_TRUE(stripe_cache_link_forms_loop(&d[3], &d[3], &Drive::cache_vd)) << "its own cache";
  EXPECT_TRUE(stripe_cache_link_forms_loop(&d[1], &d[0], &Drive::cache_vd)) << "two drives";
  EXPECT_TRUE(stripe_cache_link_forms_loop(&d[2], &d[0], &Drive::cache_vd)) << "three drives";
}

TEST(StripeCacheLinks, WalksEndOnALoopThatSlippedIn) {
  std::array<Drive, 3> d;
  d[0].cache_vd = &d[1];
  d[1].cache_vd = &d[2];
  // The cycle is built by hand, so the loop check is never asked. The walk still ends, listing
  // each of the three drives once.
  d[2].cache_vd = &d[0];
  const auto chain = stripe_cache_chain(&d[1], &Drive::cache_vd);
  EXPECT_EQ(chain, (std::vector<const Drive*>{&d[1], &d[2], &d[0]}));
  EXPECT_EQ(presented(d[0]), kOptimal);
  d[2].group_state = kDegraded;
  EXPECT_EQ(presented(d[0]), kDegraded);
}

TEST(StripeCacheLinks, PresentedStateIsTheWorstBehind) {
  std::array<Drive, 3> d;
  EXPECT_EQ(presented(d[0]), kOptimal);
  d[0].group_state = kDegraded;
  EXPECT_EQ(presented(d[0]), kDegraded) << "no cache: the own group";

  d[0].cache_vd = &d[1];
  d[1].cache_vd = &d[2];
  EXPECT_EQ(presented(d[0]), kDegraded) << "optimal caches leave the own state";
  d[2].group_state = kFailed;
  EXPECT_EQ(presented(d[0]), kFailed) << "the end of the chain shows through";
  EXPECT_EQ(presented(d[1]), kFailed);
  d[1].group_state = kDegraded;
  // Trace: d0 is degraded, d1 is degraded and d2 is failed, which gives failed. Once d2 is optimal
  // again, the degraded state of d0 and d1 is what shows.
  EXPECT_EQ(presented(d[0]), kFailed) << "the deeper state wins while it is not optimal";
  d[2].group_state = kOptimal;
  EXPECT_EQ(presented(d[0]), kDegraded);
}

}  // namespace
}  // namespace vorna
