#pragma once
// Polls a condition until it holds or a deadline passes; tests wait with this, never with long
// fixed sleeps.

#include <chrono>
#include <thread>

namespace korvan::test {

template <typename Predicate>
bool WaitFor(Predicate&& predicate, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= until) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace korvan::test
