#include "korvan/platform/KRSynchronize.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace korvan {
namespace {

struct TPendingCall {
  explicit TPendingCall(const std::function<void()>& fn) : Fn(fn) {}
  const std::function<void()>& Fn;  // the caller's, alive while it waits
  std::exception_ptr Error;
  bool Done = false;
  std::condition_variable Finished;
};

struct TSyncState {
  std::mutex Lock;
  std::condition_variable Queued;
  std::deque<std::shared_ptr<TPendingCall>> Queue;
  std::function<void()> Waker;
  std::thread::id MainThread = std::this_thread::get_id();
};

TSyncState& State() {
  static TSyncState state;
  return state;
}

// Static initialisation runs in the program's main thread: creating the state here fixes that
// thread as the main thread before any worker can be the first to ask.
[[maybe_unused]] const bool StateCreated = (State(), true);

}  // namespace

void Synchronize(const std::function<void()>& fn) {
  if (IsMainThread()) {
    fn();
    return;
  }
  TSyncState& state = State();
  const auto call = std::make_shared<TPendingCall>(fn);
  std::function<void()> waker;
  {
    const std::lock_guard lock(state.Lock);
    state.Queue.push_back(call);
    waker = state.Waker;
  }
  state.Queued.notify_all();
  // The waker is application code (it posts to an event loop): never run it under the lock.
  if (waker) {
    try {
      waker();
    } catch (...) {
      // The main thread was not told of the call: take it back unless it has already begun.
      std::unique_lock lock(state.Lock);
      const auto queued = std::find(state.Queue.begin(), state.Queue.end(), call);
      if (queued != state.Queue.end()) {
        state.Queue.erase(queued);
        throw;
      }
      call->Finished.wait(lock, [&] { return call->Done; });
      throw;
    }
  }
  std::exception_ptr error;
  {
    std::unique_lock lock(state.Lock);
    call->Finished.wait(lock, [&] { return call->Done; });
    // Taken over here, so the exception is freed in this thread and not by the main thread's
    // release of the call.
    error = std::exchange(call->Error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

bool CheckSynchronize(int32_t timeout) {
  if (!IsMainThread()) return false;
  TSyncState& state = State();
  // Calls are taken from the shared queue one at a time: a wait nested inside one of them that
  // serves main-thread calls (a join, a receipt wait) then still sees every call not yet begun.
  // Only the calls queued on entry are run, so a worker that keeps queueing cannot hold the
  // main thread here for ever.
  std::size_t budget = 0;
  {
    std::unique_lock lock(state.Lock);
    if (state.Queue.empty() && timeout > 0) {
      state.Queued.wait_for(lock, std::chrono::milliseconds(timeout),
                            [&] { return !state.Queue.empty(); });
    }
    budget = state.Queue.size();
  }
  bool ran = false;
  for (; budget > 0; --budget) {
    std::shared_ptr<TPendingCall> call;
    {
      const std::lock_guard lock(state.Lock);
      if (state.Queue.empty()) break;
      call = std::move(state.Queue.front());
      state.Queue.pop_front();
    }
    ran = true;
    try {
      call->Fn();
    } catch (...) {
      call->Error = std::current_exception();
    }
    {
      const std::lock_guard lock(state.Lock);
      call->Done = true;
    }
    call->Finished.notify_all();
  }
  return ran;
}

void SetMainThreadWaker(std::function<void()> waker) {
  TSyncState& state = State();
  const std::lock_guard lock(state.Lock);
  state.Waker = std::move(waker);
  state.MainThread = std::this_thread::get_id();
}

bool HasMainThreadWaker() {
  TSyncState& state = State();
  const std::lock_guard lock(state.Lock);
  return static_cast<bool>(state.Waker);
}

std::thread::id MainThreadId() {
  TSyncState& state = State();
  const std::lock_guard lock(state.Lock);
  return state.MainThread;
}

bool IsMainThread() { return MainThreadId() == std::this_thread::get_id(); }

}  // namespace korvan
