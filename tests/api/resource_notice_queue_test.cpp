// What one client's waiting notices become while its writes lag behind.
#include "vornaserver/api/resource_notice_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace vorna {
namespace {

using Kinds = std::vector<int>;

// Builds a notice whose types list the given kind numbers in order.
vornapi::ResourceChangeInfo notice(const Kinds& kinds) {
  vornapi::ResourceChangeInfo info;
  for (int kind : kinds) info.add_types(static_cast<vornapi::ResourceType>(kind));
  return info;
}

// Pops from the front until empty, copying each notice's kinds, so the result lists the waiting
// notices front to back and leaves the queue empty.
std::vector<Kinds> drain(ResourceNoticeQueue& queue) {
  std::vector<Kinds> out;
  for (; !queue.empty(); queue.PopFront()) {
    out.emplace_back(queue.front().types().begin(), queue.front().types().end());
  }
  return out;
}

constexpr int PD = vornapi::VORNA_PD, DG = vornapi::VORNA_DG, VD = vornapi::VORNA_VD,
              CC = vornapi::VORNA_CC;

TEST(ResourceNoticeQueue, ANewerNoticeTakesItsKindsOutOfTheOlderWaitingOnes) {
  struct Case {
    const char* name;
    bool front_in_flight;
    std::vector<Kinds> pushed;
    std::vector<Kinds> queued;
  };
  // E.g. "a kind named again": after {PD, DG} and {VD}, pushing {PD} strips PD from the first
  // notice, leaving {DG}, {VD}, {PD}. With front_in_flight set, the front notice is never trimmed.
  const Case cases[] = {
      {"distinct kinds all wait, in order", false, {{PD}, {DG}, {VD}}, {{PD}, {DG}, {VD}}},
      {"a kind named again moves to the back", false, {{PD, DG}, {VD}, {PD}}, {{DG}, {VD}, {PD}}},
      {"an older notice left with no kind goes", false, {{PD, DG}, {DG}, {PD}}, {{DG}, {PD}}},
      {"the notice being written is left alone", true, {{PD, DG}, {PD}, {DG}}, {{PD, DG}, {PD}, {DG}}},
      {"behind the one in flight the same rule holds", true, {{CC}, {PD, VD}, {VD}, {PD}},
       {{CC}, {VD}, {PD}}},
      {"a notice naming nothing is not kept", false, {{}, {PD}, {}}, {{PD}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResourceNoticeQueue queue;
    // Each push in a case passes the same in-flight flag.
    for (const Kinds& kinds : c.pushed) queue.Push(notice(kinds), c.front_in_flight);
    EXPECT_EQ(drain(queue), c.queued);
  }
}

TEST(ResourceNoticeQueue, AClientThatNeverReadsHoldsAtMostOneWaitingNoticePerKind) {
  ResourceNoticeQueue queue;
  queue.Push(notice({vornapi::SERVICE_STATUS}), false);
  // The front's address is kept to check later that no push moved or replaced the notice being
  // written.
  const vornapi::ResourceChangeInfo* in_flight = &queue.front();
  const int kinds[] = {PD, DG, VD, CC};
  for (int round = 0; round < 10000; ++round) {
    queue.Push(notice({kinds[round % 4], kinds[(round * 7 + 1) % 4]}), true);
    // With the front in flight and four kinds, at most one waiting notice per kind can remain
    // behind it, hence 1 + 4.
    ASSERT_LE(queue.size(), 1u + 4u);
  }
  // The write in flight still reads the notice it started with.
  ASSERT_EQ(&queue.front(), in_flight);
  ASSERT_EQ(queue.front().types_size(), 1);
  EXPECT_EQ(queue.front().types(0), vornapi::SERVICE_STATUS);
  // Every kind that changed is still heard of.
  queue.PopFront();
  std::vector<int> heard;
  for (const Kinds& kinds : drain(queue)) heard.insert(heard.end(), kinds.begin(), kinds.end());
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (Kinds{PD, DG, VD, CC}));
}

}  // namespace
}  // namespace vorna
