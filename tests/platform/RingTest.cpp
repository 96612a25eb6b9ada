#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "korvan/platform/KRRing.h"

namespace korvan {
namespace {

// Against std::deque: adds and takes in runs of changing lengths, so the front wraps around the
// end of the block and the block grows while it wraps.
TEST(Ring, KeepsTheOrderOfADequeThroughWrapsAndGrowth) {
  TRing<int> ring;
  std::deque<int> model;
  int next = 0;
  unsigned seed = 7;
  for (int step = 0; step < 2000; ++step) {
    seed = seed * 1103515245u + 12345u;
    const unsigned adds = (seed >> 16) % 9;
    const unsigned takes = (seed >> 20) % 8;
    for (unsigned i = 0; i < adds; ++i) {
      ring.PushBack() = next;
      model.push_back(next++);
    }
    for (unsigned i = 0; i < takes && !model.empty(); ++i) {
      ASSERT_EQ(ring.front(), model.front()) << "step " << step;
      ring.PopFront();
      model.pop_front();
    }
    if (step % 97 == 0 && !model.empty()) {
      // Taken back from the end, as a send that could not be handed on is.
      ASSERT_EQ(ring.back(), model.back());
      ring.PopBack();
      model.pop_back();
    }
    ASSERT_EQ(ring.size(), model.size());
    ASSERT_EQ(std::vector<int>(ring.begin(), ring.end()),
              std::vector<int>(model.begin(), model.end()))
        << "step " << step;
  }
}

}  // namespace
}  // namespace korvan
