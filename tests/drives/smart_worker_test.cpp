/*
 * Drives a SmartWorker through a test pacer that releases wakes a given number at a time, checking
 * that a resumed worker reads the SMART log only on every 32nd wake, that pausing stops reads
 * while keeping the last copy, and that a failed read leaves the previous copy in place. take_copy
 * is the observer throughout: it returns 0 with the latest copy, or the seconds a read has been
 * running while hiding the copy. Further tests cover stopping under the real pacer, destruction
 * while a read never returns, a refused thread start, and the Kelvin-to-Celsius conversion.
 */
#include "vornaserver/drives/smart_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <future>

#include "tests/drives/gated_pacer.h"
#include "tests/support/log_capture.h"
#include "tests/support/sim_fixture.h"
#include "tests/support/thread_start_refusal.h"

namespace vorna {
namespace {

// Builds a SMART log whose two temperature bytes hold kelvin little-endian, low byte first; 300
// gives 0x2C then 0x01.
os::nvme::SmartLog log_at(int kelvin) {
  os::nvme::SmartLog log{};
  log.temperature[0] = static_cast<std::uint8_t>(kelvin & 0xFF);
  log.temperature[1] = static_cast<std::uint8_t>(kelvin >> 8);
  return log;
}

class SmartWorkerTest : public test::SimMachineTest {
 protected:
  // The tests release wakes with pass(n) and wait for the worker to park with wait_parked; the
  // worker shares ownership of this pacer.
  std::shared_ptr<test::GatedPacer> pacer = std::make_shared<test::GatedPacer>();
  // Kelvin the next read reports; 300 converts to 27 degrees.
  std::atomic<int> kelvin{300};
  // Counts every call of the read, failing ones too.
  std::atomic<int> reads{0};
  // Default read: counts the call and fills the log from kelvin, always returning 0.
  SmartWorker::ReadLog read = [this](const std::string&, os::nvme::SmartLog* out) {
    ++reads;
    *out = log_at(kelvin);
    return 0;
  };
};

TEST_F(SmartWorkerTest, ReadsOnEvery32ndWakeOnceResumed) {
  // The first argument is the number the worker's log lines show after PD, as the later tests' log
  // checks show.
  SmartWorker worker(3, read, pacer);
  worker.start();
  pacer->wait_parked();
  EXPECT_EQ(reads, 0);  // started paused
  worker.resume();

  SmartWorker::Copy copy;
  pacer->pass(31);
  EXPECT_EQ(reads, 0);
  // With no read yet, take_copy returns 0 because no read is under way, and the copy is not valid.
  EXPECT_EQ(worker.take_copy(copy), 0);
  EXPECT_FALSE(copy.valid);

  pacer->pass(1);  // the 32nd wake
  EXPECT_EQ(reads, 1);
  ASSERT_EQ(worker.take_copy(copy), 0);
  EXPECT_TRUE(copy.valid);
  // 300 K minus 273.
  EXPECT_EQ(copy.temperature, 27);

  kelvin = 310;
  pacer->pass(31);
  EXPECT_EQ(reads, 1);
  worker.take_copy(copy);
  // Until the next 32nd wake the copy still holds the reading taken at 300 K, although kelvin is
  // now 310.
  EXPECT_EQ(copy.temperature, 27);
  pacer->pass(1);
  EXPECT_EQ(reads, 2);
  worker.take_copy(copy);
  EXPECT_EQ(copy.temperature, 37);

  // Paused: the 32nd wake passes without a read; the copy stays.
  worker.pause();
  pacer->pass(32);
  EXPECT_EQ(reads, 2);
  worker.resume();
  pacer->pass(32);
  // After resuming, another 32 wakes bring exactly one more read.
  EXPECT_EQ(reads, 3);
}

TEST_F(SmartWorkerTest, AFailedReadKeepsThePreviousCopy) {
  std::atomic<bool> fail{false};
  SmartWorker worker(1, [&](const std::string&, os::nvme::SmartLog* out) {
    ++reads;
    *out = log_at(kelvin);
    // The log is filled even on failure; the nonzero return marks the read as failed.
    return fail ? -22 : 0;
  }, pacer);
  worker.start();
  pacer->wait_parked();
  worker.resume();
  pacer->pass(32);
  kelvin = 400;
  fail = true;
  pacer->pass(32);
  EXPECT_EQ(reads, 2);
  SmartWorker::Copy copy;
  worker.take_copy(copy);
  // The log filled by the failing read (400 K, 127 degrees) is not taken; the copy keeps 27 from
  // the first read.
  EXPECT_EQ(copy.temperature, 27);
}

TEST_F(SmartWorkerTest, AReadUnderWayReportsItsSecondsAndHidesTheCopy) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  int call = 0;
  SmartWorker worker(2, [&](const std::string&, os::nvme::SmartLog* out) {
    *out = log_at(kelvin);
    // Only the second read blocks, so the first leaves a valid copy before the hang.
    if (++call == 2) {
      entered.set_value();
      released.wait();
    }
    return 0;
  }, pacer);
  worker.start();
  pacer->wait_parked();
  worker.resume();
  pacer->pass(32);

  // The second read hangs.
  std::thread waker([&] { pacer->pass(32); });
  entered.get_future().wait();
  // The simulated clock: the read has now been under way for at least 61 seconds.
  machine().clock().advance(std::chrono::seconds(61));
  SmartWorker::Copy copy;
  EXPECT_GE(worker.take_copy(copy), 61);
  // A valid copy exists from the first read, but it is hidden while the second read is under way.
  EXPECT_FALSE(copy.valid);
  release.set_value();
  waker.join();
  // Once the read returns, take_copy is back to 0 and shows the new copy.
  EXPECT_EQ(worker.take_copy(copy), 0);
  EXPECT_TRUE(copy.valid);
}

TEST_F(SmartWorkerTest, StopsPromptlyWhateverItWaitsFor) {
  // A worker under the real pacer is stopped at once, not after its second.
  SmartWorker worker(4, read, nullptr);
  worker.start();
  worker.resume();
  const auto begun = std::chrono::steady_clock::now();
  worker.stop();
  // The 900 ms bound shows stop does not wait out the real pacer's second.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(900));
}

// Wakes every millisecond: a resumed worker reads within a few dozen.
class BriskPacer final : public SmartPacer {
 public:
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
            const std::function<bool()>& stopping) override {
    // Returns after 1 ms or as soon as stopping holds, with the lock held again as the condition
    // variable requires.
    cv.wait_for(lock, std::chrono::milliseconds(1), stopping);
  }
};

// A read that never returns (a device that stopped answering) holds the
// worker's destruction up for the bounded stop wait only; the thread left
// behind ends by itself once the read returns.
TEST_F(SmartWorkerTest, AReadThatNeverReturnsHoldsUpTheStopForABoundedTime) {
  struct Gate {
    std::promise<void> entered, release, returned;
  };
  // The gate and the shared future are captured by value, so the read thread left behind after
  // destruction still reaches live promises.
  auto gate = std::make_shared<Gate>();
  auto released = gate->release.get_future().share();
  auto worker = std::make_unique<SmartWorker>(
      5,
      [gate, released](const std::string&, os::nvme::SmartLog* out) {
        *out = log_at(300);
        gate->entered.set_value();
        released.wait();
        gate->returned.set_value();
        return 0;
      },
      std::make_shared<BriskPacer>());
  worker->start();
  worker->resume();
  // With a wake every millisecond the read begins within about 32 ms; 20 s only guards against a
  // stuck test.
  ASSERT_EQ(gate->entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  test::LogCapture log;
  // Destroyed on another thread so the test can time it; worker is captured by reference, so
  // destroyed.wait() below must finish before the test returns.
  auto destroyed = std::async(std::launch::async, [&worker] { worker.reset(); });
  // Destruction may take up to kStopWait; 20 s more absorbs scheduling slack.
  const auto bound = SmartWorker::kStopWait + std::chrono::seconds(20);
  const bool in_time = destroyed.wait_for(bound) == std::future_status::ready;
  // The read is released only after timing, so a destruction that waited for the read shows up as
  // late instead of deadlocking the test.
  gate->release.set_value();
  destroyed.wait();
  EXPECT_TRUE(in_time) << "the destruction waited for the read";
  EXPECT_TRUE(log.mentions("PD5: SMART read still under way after "));
  // The thread left behind finishes its read once released.
  EXPECT_EQ(gate->returned.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// No thread to be had: the drive that owns the worker is built all the same,
// without readings, and a later start runs as usual.
TEST_F(SmartWorkerTest, NoThreadLeavesTheWorkerStoppedUntilALaterStart) {
  test::LogCapture log;
  SmartWorker worker(4, read, pacer);
  {
    // Refuses the next thread start made from this thread, once; leaving the scope lifts the
    // refusal before the second start.
    test::ThreadStartRefusal refusal(pthread_self(), 1);
    worker.start();
    EXPECT_EQ(refusal.refused(), 1);
  }
  EXPECT_TRUE(log.mentions("PD4: SMART worker not started: "));
  SmartWorker::Copy copy;
  // A worker that never started reports no read under way and an invalid copy.
  EXPECT_EQ(worker.take_copy(copy), 0);
  EXPECT_FALSE(copy.valid);

  // The same worker can be started again after the refusal; it parks, and reads on the 32nd wake
  // once resumed.
  worker.start();
  pacer->wait_parked();
  worker.resume();
  pacer->pass(32);
  EXPECT_EQ(reads, 1);
  worker.stop();
}

TEST(SmartTemperature, KelvinLittleEndianMinus273) {
  // 0x0134 is 308 K, hence 35.
  EXPECT_EQ(smart_temperature(log_at(273)), 0);
  EXPECT_EQ(smart_temperature(log_at(0x0134)), 35);
  EXPECT_EQ(smart_temperature(log_at(0)), -273);
}

}  // namespace
}  // namespace vorna
