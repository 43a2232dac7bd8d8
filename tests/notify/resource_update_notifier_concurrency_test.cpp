// Marks from many threads while listeners attach and detach and pushes run:
// no marked kind is lost, and a detached listener is never called.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "vornaserver/notify/resource_update_notifier.h"

namespace vorna {
namespace {

constexpr std::array<vornapi::ResourceType, 10> kKinds = {
    vornapi::VORNA_PD, vornapi::VORNA_DG, vornapi::VORNA_VD, vornapi::VORNA_CX,
    vornapi::VORNA_ET, vornapi::VORNA_RT, vornapi::VORNA_ND, vornapi::VORNA_SD,
    vornapi::VORNA_CC, vornapi::SERVICE_STATUS};

// Stays attached throughout and collects the kinds it hears of.
class Witness : public ResourceUpdateListener {
 public:
  void OnResourceChange(vornapi::ResourceChangeInfo info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.types_size() == 0) well_formed_ = false;  // an empty notice is never sent
    int previous = -1;
    for (int type : info.types()) {
      if (type <= previous) well_formed_ = false;  // ascending, each kind once
      previous = type;
      heard_.insert(type);
    }
  }
  void Cancel() override {}

  std::set<int> take_heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(heard_, {});
  }
  bool well_formed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return well_formed_;
  }

 private:
  mutable std::mutex mutex_;
  std::set<int> heard_;
  bool well_formed_ = true;
};

// Attaches and detaches over and over; it must only be called while attached.
class Transient : public ResourceUpdateListener {
 public:
  void OnResourceChange(vornapi::ResourceChangeInfo) override {
    if (!attached_.load()) called_while_detached_ = true;
  }
  void Cancel() override {}

  void Attach(ResourceUpdateNotifier& notifier) {
    attached_ = true;
    notifier.AddListener(this);
  }
  void Detach(ResourceUpdateNotifier& notifier) {
    notifier.RemoveListener(this);
    attached_ = false;
  }
  bool called_while_detached() const { return called_while_detached_.load(); }

 private:
  std::atomic<bool> attached_{false};
  std::atomic<bool> called_while_detached_{false};
};

// In each round every kind is marked exactly once, by one of several threads,
// while another thread pushes without pause. After the round one more push
// runs; by then the witness must have heard of every kind. A mark that a push
// swallowed without delivering would be missing, as nothing marks it again.
TEST(ResourceUpdateNotifierConcurrency, NoKindIsLostWhileListenersComeAndGo) {
  constexpr int kRounds = 1500;
  constexpr int kMarkers = 5;  // two kinds each
  constexpr int kChurners = 3;

  ResourceUpdateNotifier notifier;
  Witness witness;
  notifier.AddListener(&witness);

  std::atomic<int> markers_done{0};
  std::atomic<bool> churning{true};
  // Markers, the pusher and this thread meet at the start and at the end of
  // every round.
  std::barrier round(kMarkers + 2);

  std::vector<std::thread> markers;
  for (int m = 0; m < kMarkers; ++m) {
    markers.emplace_back([&, m] {
      for (int r = 0; r < kRounds; ++r) {
        round.arrive_and_wait();
        // Alternate between one call with both kinds and two calls.
        const vornapi::ResourceType first = kKinds[2 * m];
        const vornapi::ResourceType second = kKinds[2 * m + 1];
        if (r % 2 == 0) {
          notifier.NotifyChange({second, first});
        } else {
          notifier.NotifyChange({first});
          std::this_thread::yield();
          notifier.NotifyChange({second});
        }
        ++markers_done;
        round.arrive_and_wait();
      }
    });
  }
  std::thread pusher([&] {
    for (int r = 0; r < kRounds; ++r) {
      round.arrive_and_wait();
      while (markers_done.load() < kMarkers) ResourceNotifier(notifier);
      round.arrive_and_wait();
    }
  });
  std::vector<Transient> transients(kChurners);
  std::vector<std::thread> churners;
  for (int c = 0; c < kChurners; ++c) {
    churners.emplace_back([&, c] {
      while (churning.load()) {
        transients[c].Attach(notifier);
        std::this_thread::yield();
        transients[c].Detach(notifier);
      }
    });
  }

  int rounds_with_a_lost_kind = 0;
  for (int r = 0; r < kRounds; ++r) {
    round.arrive_and_wait();
    round.arrive_and_wait();
    ResourceNotifier(notifier);
    markers_done = 0;
    if (witness.take_heard().size() != kKinds.size()) ++rounds_with_a_lost_kind;
  }

  for (auto& t : markers) t.join();
  pusher.join();
  churning = false;
  for (auto& t : churners) t.join();
  notifier.RemoveListener(&witness);

  EXPECT_EQ(rounds_with_a_lost_kind, 0);
  EXPECT_TRUE(witness.well_formed());
  for (const Transient& t : transients) EXPECT_FALSE(t.called_while_detached());
}

}  // namespace
}  // namespace vorna
