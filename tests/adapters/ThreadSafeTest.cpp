/*
 * Draws numbers from one shared sequence on several threads to check that they run from 0 without
 * gaps or repeats, and that a held lock keeps another thread's draw waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "korvan/adapters/KRThreadSafe.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSafeIntegerSequence, TwoThreadsGetEveryNumberExactlyOnce) {
  TKRThreadSafeIntegerSequence sequence;
  constexpr int PerThread = 1000;
  // Each thread fills its own vector, read only after the joins, so the sequence is the only
  // object they contend for.
  std::vector<int64_t> first;
  std::vector<int64_t> second;
  std::thread a([&] {
    for (int i = 0; i < PerThread; ++i) first.push_back(sequence.NextValue());
  });
  std::thread b([&] {
    for (int i = 0; i < PerThread; ++i) second.push_back(sequence.NextValue());
  });
  a.join();
  b.join();

  std::vector<int> seen(2 * PerThread, 0);
  for (const auto& values : {first, second}) {
    for (int64_t v : values) {
      // Fatal checks, because v indexes seen next; a repeated number would leave one slot at 2 and
      // another at 0.
      ASSERT_GE(v, 0);
      ASSERT_LT(v, 2 * PerThread);
      ++seen[static_cast<size_t>(v)];
    }
  }
  for (int i = 0; i < 2 * PerThread; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)], 1) << i;
  EXPECT_EQ(sequence.NextValue(), 2 * PerThread);
}

TEST(ThreadSafe, LockIsReentrantAndExcludesOtherThreads) {
  TKRThreadSafeIntegerSequence sequence;
  sequence.Lock();
  sequence.Lock();  // the owner enters again
  EXPECT_EQ(sequence.NextValue(), 0);
  sequence.Unlock();

  std::atomic<int64_t> drawn{-1};
  std::thread other([&] { drawn = sequence.NextValue(); });
  // The other thread waits for the lock the owner still holds once.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(drawn.load(), -1);
  // Two Lock calls need two Unlocks; the owner drew 0, so the waiting thread now gets 1.
  sequence.Unlock();
  EXPECT_TRUE(test::WaitFor([&] { return drawn.load() == 1; }));
  other.join();
}

}  // namespace
}  // namespace korvan
