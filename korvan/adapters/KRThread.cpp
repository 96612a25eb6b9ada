#include "korvan/adapters/KRThread.h"

#include <bitset>
#include <condition_variable>
#include <mutex>

#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRSynchronize.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

namespace {

enum TKRThreadOption : uint8_t { toStopped = 0 };

}  // namespace

struct TKRThread::TState {
  // One condition variable serves every wake-up: Start, termination and the end of the worker.
  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::bitset<1> FOptions;
  TStopMode FStopMode = smSuspend;
  bool FTerminated = false;
  // Parked waiting for Start; also true before the worker is launched.
  bool FSuspended = true;
  bool FFreeOnTerminate = false;
  bool FLaunched = false;
  bool FFinished = false;
  // The worker sits in Park: it runs nothing of the active period.
  bool FParked = false;
  // Set when the object was destroyed on its own worker: the worker must not touch it again.
  bool FGone = false;
  std::thread::id FThreadId;

  bool StoppedLocked() const { return FTerminated || FOptions[toStopped] || FSuspended; }

  bool Stopped() const {
    std::lock_guard lock(FLock);
    return StoppedLocked();
  }

  bool Terminated() const {
    std::lock_guard lock(FLock);
    return FTerminated;
  }

  bool Gone() const {
    std::lock_guard lock(FLock);
    return FGone;
  }

  void TerminateLocked() {
    FTerminated = true;
    FWake.notify_all();
  }

  void Terminate() {
    std::lock_guard lock(FLock);
    TerminateLocked();
  }

  // Parks the worker until Start or termination. The test of the flags and the wait happen under
  // one lock, so a Start that comes between the worker's last look and the wait is not lost.
  // Returns false when the thread is terminated.
  bool Park() {
    std::unique_lock lock(FLock);
    if (FTerminated) return false;
    if (FOptions[toStopped] || FSuspended) {
      FSuspended = true;
      FParked = true;
      FWake.notify_all();
      FWake.wait(lock, [this] { return FTerminated || !FSuspended; });
      FParked = false;
    }
    return !FTerminated;
  }

  // Waits, with Lock held by Lock, until Done holds. On the main thread the worker may be
  // waiting in Synchronize for it: main-thread calls keep being served meanwhile, or the two
  // threads would wait for each other.
  template <typename Predicate>
  void WaitUntil(std::unique_lock<std::mutex>& lock, Predicate done) {
    if (!IsMainThread()) {
      FWake.wait(lock, done);
      return;
    }
    while (!done()) {
      lock.unlock();
      try {
        CheckSynchronize(10);
      } catch (...) {
        // Errors of a synchronised call belong to the worker that queued it.
      }
      lock.lock();
    }
  }

  void Finish() {
    std::lock_guard lock(FLock);
    FFinished = true;
    FWake.notify_all();
  }
};

TKRThread::TKRThread(bool createSuspended) : FState(std::make_shared<TState>()) {
  FState->FOptions[toStopped] = createSuspended;
}

TKRThread::~TKRThread() { TerminateAndJoin(); }

void TKRThread::Start() {
  TState& s = *FState;
  std::lock_guard lock(s.FLock);
  if (!s.StoppedLocked()) return;
  if (!s.FLaunched && !s.FTerminated) Launch();
  s.FOptions[toStopped] = s.FTerminated;
  s.FSuspended = false;
  s.FWake.notify_all();
}

void TKRThread::Stop() {
  TState& s = *FState;
  std::lock_guard lock(s.FLock);
  if (s.StoppedLocked()) return;
  if (s.FStopMode == smTerminate) s.TerminateLocked();
  s.FOptions[toStopped] = true;
}

bool TKRThread::Stopped() const { return FState->Stopped(); }

void TKRThread::WaitForStop() {
  TState& s = *FState;
  // Left the active period, or started again by someone else meanwhile.
  const auto idle = [&s] { return !s.FLaunched || s.FFinished || s.FParked || !s.StoppedLocked(); };
  std::unique_lock lock(s.FLock);
  if (std::this_thread::get_id() == s.FThreadId) return;
  s.WaitUntil(lock, idle);
}

int TKRThread::TerminateAndWaitFor() {
  if (GetFreeOnTerminate()) throw EMQException(SCannotTerminateAndWaitFor);
  Terminate();
  Start();
  WaitForEnd(false);
  return FReturnValue;
}

void TKRThread::Terminate() { FState->Terminate(); }

bool TKRThread::Terminated() const { return FState->Terminated(); }

bool TKRThread::Finished() const {
  std::lock_guard lock(FState->FLock);
  return FState->FFinished;
}

TStopMode TKRThread::GetStopMode() const {
  std::lock_guard lock(FState->FLock);
  return FState->FStopMode;
}

void TKRThread::SetStopMode(TStopMode value) {
  std::lock_guard lock(FState->FLock);
  FState->FStopMode = value;
}

bool TKRThread::GetFreeOnTerminate() const {
  std::lock_guard lock(FState->FLock);
  return FState->FFreeOnTerminate;
}

void TKRThread::SetFreeOnTerminate(bool value) {
  std::lock_guard lock(FState->FLock);
  FState->FFreeOnTerminate = value;
}

bool TKRThread::HandleRunException(const std::exception&) { return false; }

void TKRThread::BeforeRun() {}

void TKRThread::AfterRun() {}

void TKRThread::StartThread() {
  TState& s = *FState;
  std::lock_guard lock(s.FLock);
  if (s.FLaunched || s.FTerminated || s.FOptions[toStopped]) return;
  Launch();
  s.FSuspended = false;
}

void TKRThread::TerminateAndJoin() noexcept {
  Terminate();
  WaitForEnd(true);
}

void TKRThread::SetReturnValue(int value) { FReturnValue = value; }

// Called with the state's lock held; the worker's first look at the flags waits for that lock, so
// it sees the flags of the Start or StartThread that launched it.
void TKRThread::Launch() {
  FHandle = std::thread(&TKRThread::ThreadBody, this, FState);
  FState->FThreadId = FHandle.get_id();
  FState->FLaunched = true;
}

// The one place that waits for the worker's end.
void TKRThread::WaitForEnd(bool forDestruction) noexcept {
  TState& s = *FState;
  std::thread handle;
  {
    std::lock_guard lock(s.FLock);
    if (!s.FLaunched) return;
    if (std::this_thread::get_id() == s.FThreadId) {
      // A thread cannot join itself. When the object dies here, the worker is left to finish on
      // its own and must not touch the object again.
      if (forDestruction) {
        s.FGone = true;
        if (FHandle.joinable()) FHandle.detach();
      }
      return;
    }
    handle = std::move(FHandle);
  }
  if (IsMainThread()) {
    std::unique_lock lock(s.FLock);
    s.WaitUntil(lock, [&s] { return s.FFinished; });
  }
  if (handle.joinable()) {
    try {
      handle.join();
    } catch (...) {
      handle.detach();
    }
  }
  // Another caller may hold the handle and be joining it; wait for the end all the same.
  std::unique_lock lock(s.FLock);
  s.FWake.wait(lock, [&s] { return s.FFinished; });
}

// The worker's loop of active periods. Virtual calls are guarded by Gone where the object may have
// been destroyed by the step before; BeforeRun and Run are only reached while not terminated, and
// a destruction always terminates.
void TKRThread::Execute(TState& state) {
  while (!state.Terminated()) {
    if (state.Stopped() && !state.Park()) break;
    try {
      BeforeRun();
      try {
        while (!state.Stopped()) {
          try {
            Run();
          } catch (const std::exception& e) {
            if (state.Gone() || !HandleRunException(e)) {
              state.Terminate();
              throw;
            }
          }
        }
      } catch (...) {
        if (!state.Gone()) AfterRun();
        throw;
      }
      if (!state.Gone()) AfterRun();
    } catch (...) {
      state.Terminate();
      throw;
    }
  }
}

// Whatever leaves the loop ends the thread quietly: a worker's error is not the process's end.
// Objects not derived from std::exception are caught as well, since an escaping one would call
// std::terminate.
void TKRThread::ThreadBody(std::shared_ptr<TState> state) noexcept {
  try {
    Execute(*state);
  } catch (...) {
    state->Terminate();
  }
  state->Finish();
}

}  // namespace korvan
