/*
 * Tests how worker threads hand calls to the main thread: Synchronize queues a call and blocks the
 * worker until CheckSynchronize has run it on the main thread, and what the call throws is
 * rethrown in the worker. The tests act as the main thread, so they must serve the queue before
 * they join a worker; a join alone would wait for a worker that waits for them. The waker and the
 * main thread's identity are shared by the whole process, so tests that install a waker restore
 * both through TWakerReset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRSynchronize.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs queued calls on this (the main) thread until Done or a deadline; whether Done was reached.
bool ServeUntil(const std::atomic<bool>& done, std::chrono::milliseconds deadline = 10s) {
  const auto until = Clock::now() + deadline;
  while (!done && Clock::now() < until) CheckSynchronize(20);
  // Reads done once more, so a worker that finished just as the deadline passed still counts.
  return done;
}

// Leaves no waker behind and the test program's main thread as the main thread.
struct TWakerReset {
  // As a destructor this also runs when a failed ASSERT leaves the test early, so later tests
  // don't inherit the waker.
  ~TWakerReset() { SetMainThreadWaker({}); }
};

TEST(Synchronize, TheProgramsMainThreadIsTheMainThread) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(MainThreadId(), std::this_thread::get_id());
  std::thread::id seenByWorker;
  bool workerIsMain = true;
  bool workerRan = false;
  // The immediate join lets the worker write plain locals by reference: they are read only after
  // it has ended.
  std::thread([&] {
    seenByWorker = MainThreadId();
    workerIsMain = IsMainThread();
    workerRan = CheckSynchronize(1000);
  }).join();
  EXPECT_EQ(seenByWorker, std::this_thread::get_id());
  EXPECT_FALSE(workerIsMain);
  EXPECT_FALSE(workerRan);
}

TEST(Synchronize, OnTheMainThreadRunsAtOnce) {
  int ran = 0;
  Synchronize([&] {
    ++ran;
    EXPECT_TRUE(IsMainThread());
  });
  EXPECT_EQ(ran, 1);
  EXPECT_THROW(Synchronize([] { throw ERangeError("inline"); }), ERangeError);
  // A call made on the main thread runs directly, so neither of the two above may have left an
  // entry in the queue.
  EXPECT_FALSE(CheckSynchronize());
}

TEST(Synchronize, CheckSynchronizeWaitsForACallUpToItsTimeout) {
  const auto start = Clock::now();
  EXPECT_FALSE(CheckSynchronize(60));
  EXPECT_GE(Clock::now() - start, 50ms);

  std::atomic<bool> done = false;
  std::thread worker([&] {
    Synchronize([] {});
    done = true;
  });
  const auto served = Clock::now();
  bool ran = false;
  for (int i = 0; i < 50 && !ran; ++i) ran = CheckSynchronize(5000);
  EXPECT_TRUE(ran);
  // Each wait may last 5 s, so finishing within 4 s shows that the arriving call ended the wait,
  // not the time-out.
  EXPECT_LT(Clock::now() - served, 4s);
  // The call has run, but the worker sets done only after Synchronize returns, so serving goes on
  // until then.
  ASSERT_TRUE(ServeUntil(done));
  worker.join();
}

TEST(Synchronize, WorkerCallsRunOnTheMainThreadInOrderBeforeSynchronizeReturns) {
  constexpr int Calls = 50;
  const auto mainId = std::this_thread::get_id();
  // These vectors need no lock: only the queued calls write them, and those run on the thread that
  // reads them later.
  std::vector<int> order;
  std::vector<std::thread::id> ranOn;
  std::atomic<int> returnedEarly = 0;
  std::atomic<bool> done = false;
  auto work = [&](int first) {
    for (int i = first; i < first + Calls; ++i) {
      // Each round has its own flag, captured by reference. If Synchronize returned before the
      // call had run, the flag would still be false and the round would be counted.
      bool ran = false;
      Synchronize([&, i] {
        order.push_back(i);
        ranOn.push_back(std::this_thread::get_id());
        ran = true;
      });
      if (!ran) ++returnedEarly;
    }
  };
  std::thread worker([&] {
    work(0);
    done = true;
  });
  ASSERT_TRUE(ServeUntil(done));
  worker.join();

  ASSERT_EQ(order.size(), static_cast<std::size_t>(Calls));
  for (int i = 0; i < Calls; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : ranOn) EXPECT_EQ(id, mainId);
  EXPECT_EQ(returnedEarly, 0);
}

TEST(Synchronize, RethrowsInTheWorkerWhatTheCallThrew) {
  std::string caught;
  bool rangeError = false;
  std::atomic<bool> done = false;
  std::thread worker([&] {
    // The handler names the exact type, so an exception that arrived as another one fails the
    // test. The catch-all keeps others from leaving the thread function, which would end the
    // process.
    try {
      Synchronize([] { throw ERangeError("Range check error"); });
    } catch (const ERangeError& e) {
      rangeError = true;
      caught = e.what();
    } catch (...) {
    }
    done = true;
  });
  ASSERT_TRUE(ServeUntil(done));
  worker.join();
  EXPECT_TRUE(rangeError);
  EXPECT_EQ(caught, "Range check error");
}

TEST(Synchronize, WakerIsCalledFromTheWorkerOnceTheCallIsQueued) {
  const TWakerReset reset;
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  std::vector<std::thread::id> wakerThreads;
  // The waker runs on the worker while the main thread reads wakes, hence the lock around both.
  SetMainThreadWaker([&] {
    const std::lock_guard guard(lock);
    ++wakes;
    wakerThreads.push_back(std::this_thread::get_id());
    woken.notify_all();
  });
  EXPECT_TRUE(HasMainThreadWaker());
  EXPECT_TRUE(IsMainThread());

  constexpr int Calls = 3;
  int ran = 0;
  std::thread worker([&] {
    for (int i = 0; i < Calls; ++i) Synchronize([&] { ++ran; });
  });
  const auto workerId = worker.get_id();
  // Like an event loop: sleep until woken, then run what is queued without waiting.
  for (int served = 0; served < Calls; ++served) {
    std::unique_lock guard(lock);
    // With served at 0 this waits for the first wake, with 1 for the second. Counting wakes
    // instead of relying on the notification covers a waker that ran before the wait began.
    ASSERT_TRUE(woken.wait_for(guard, 5s, [&] { return wakes > served; }));
    guard.unlock();
    // A time-out of 0 succeeds only if the call was queued before the waker ran.
    EXPECT_TRUE(CheckSynchronize(0));
  }
  worker.join();
  EXPECT_EQ(ran, Calls);
  EXPECT_EQ(wakes, Calls);
  for (const auto& id : wakerThreads) EXPECT_EQ(id, workerId);

  SetMainThreadWaker({});
  EXPECT_FALSE(HasMainThreadWaker());
}

TEST(Synchronize, InstallingAWakerMakesTheCallerTheMainThread) {
  const TWakerReset reset;
  std::thread::id mainSeenByInstaller;
  std::thread installer([&] {
    SetMainThreadWaker([] {});
    mainSeenByInstaller = MainThreadId();
  });
  const auto installerId = installer.get_id();
  installer.join();
  EXPECT_EQ(mainSeenByInstaller, installerId);
  // The installer stays the main thread even after it has ended. This thread is therefore refused
  // by CheckSynchronize at once, well before the 1000 ms are over.
  EXPECT_FALSE(IsMainThread());
  const auto start = Clock::now();
  EXPECT_FALSE(CheckSynchronize(1000));
  EXPECT_LT(Clock::now() - start, 500ms);

  SetMainThreadWaker({});
  EXPECT_TRUE(IsMainThread());
}

// A wait nested inside a call that serves main-thread calls meanwhile (a join, a receipt wait)
// sees the calls queued behind the one it runs in: those may be what it waits for.
TEST(Synchronize, ANestedWaitServesTheCallsQueuedBehindItsOwn) {
  std::atomic<bool> secondRan{false};
  std::atomic<bool> firstQueued{false};
  std::atomic<bool> sawSecond{false};
  std::atomic<bool> done{false};
  std::thread first([&] {
    firstQueued = true;
    Synchronize([&] {
      // The 2 s limit ends the nested wait even if the second call is never served.
      const auto until = Clock::now() + 2s;
      while (!secondRan && Clock::now() < until) CheckSynchronize(20);
      sawSecond = secondRan.load();
    });
    done = true;
  });
  std::thread second([&] {
    while (!firstQueued) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);  // queued behind the first call
    Synchronize([&] { secondRan = true; });
  });
  // Gives both workers time to queue their calls before anything is served, so the second is
  // waiting when the first starts to run.
  std::this_thread::sleep_for(150ms);
  EXPECT_TRUE(ServeUntil(done));
  second.join();
  first.join();
  EXPECT_TRUE(sawSecond) << "the nested wait never saw the call queued behind its own";
}

}  // namespace
}  // namespace korvan
