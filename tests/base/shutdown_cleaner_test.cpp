/*
 * Checks ShutdownCleaner. Callbacks added with Add run in reverse order of adding, and a Run
 * empties the list, so a later Run or deletion calls nothing again. Clear discards pending
 * callbacks, destruction runs whatever is left, and an Add that races a Run is left for the next
 * Run.
 */
#include "vornaserver/base/shutdown_cleaner.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace vorna {
namespace {

TEST(ShutdownCleaner, RunsMostRecentFirstAndOnlyOnce) {
  std::string order;
  auto* cleaner = new ShutdownCleaner();
  cleaner->Add([&] { order += "A"; });
  cleaner->Add([&] { order += "B"; });
  cleaner->Add([&] { order += "C"; });
  cleaner->Run();
  EXPECT_EQ(order, "CBA");
  // Run emptied the list, so this second Run and the deletion below find nothing to call.
  cleaner->Run();
  DeleteShutdownCleaner(cleaner);  // already run: nothing a second time
  EXPECT_EQ(order, "CBA");
}

TEST(ShutdownCleaner, DestructionRunsWhatIsLeftButNotWhatWasCleared) {
  std::string order;
  {
    ShutdownCleaner cleaner;
    cleaner.Add([&] { order += "x"; });
    cleaner.Add([&] { order += "y"; });
    cleaner.Clear();
    cleaner.Add([&] { order += "z"; });
  }
  EXPECT_EQ(order, "z");
  DeleteShutdownCleaner(nullptr);
}

// An addition racing a run waits for it and lands in the next run.
TEST(ShutdownCleaner, AdditionDuringRunWaitsForTheNextRun) {
  ShutdownCleaner cleaner;
  std::promise<void> running;
  std::promise<void> release;
  auto release_future = release.get_future().share();
  int late_calls = 0;
  cleaner.Add([&] {
    running.set_value();
    release_future.wait();
  });
  std::thread runner([&] { cleaner.Run(); });
  running.get_future().wait();
  // The first callback is blocked inside Run when this Add starts. Once released, that run
  // finishes without the late callback, and only the next Run calls it.
  std::thread adder([&] { cleaner.Add([&] { ++late_calls; }); });
  release.set_value();
  runner.join();
  adder.join();
  EXPECT_EQ(late_calls, 0);
  cleaner.Run();
  EXPECT_EQ(late_calls, 1);
}

}  // namespace
}  // namespace vorna
